/*
 * Answers the controller's broker requests and keeps the broker state they depend on. Enable and
 * disable change that state directly and return their reply. Login and user list requests are
 * decoded and checked first, then queued with a copy of the settings; the worker builds a broker
 * from that copy, asks the directory and sends the reply itself. A handler that returns a value
 * has answered the request, while an empty result means that the reply follows later. Passwords
 * are wiped at each stage once they have been used.
 */
#include "broker/message_processor.h"

#include <ctime>
#include <memory>

#include "broker/secret.h"
#include "logging/logger.h"
#include "rpc/decode.h"
#include "util/json_record.h"

namespace veltrane::broker {

using logging::Errorf;
using logging::Infof;

namespace {

// Status 3 means that the directory answered but the login was not accepted; 4 means that the
// request could not be served. Status 1 is used by disable alone: a login or user list on an
// inactive node gets 4.
constexpr std::int64_t kStatusNotBroker = 1;
constexpr std::int64_t kStatusLoginFailed = 3;
constexpr std::int64_t kStatusFailure = 4;

constexpr const char* kNotABroker = "Authentication broker: this cryptonode is not an Authentication broker.";
constexpr const char* kBusy =
    "Authentication broker: too many requests are waiting for the directories; request not served, try again later.";

// Works on any reply record with Status and StatusText. The text is both sent and logged, so it
// must not contain a password.
template <class Reply>
void fail(Reply& reply, std::int64_t status, std::string text) {
  reply.Status = status;
  reply.StatusText = std::move(text);
  Errorf("%s", reply.StatusText);
}

// Decodes a request into a fresh record, with the decoder's log line on failure. The parsed
// values (passwords among them) live in memory that is wiped when they go.
template <class T>
Error decodeRequest(const std::string& msg, T& out) {
  Error e = json::DecodeSecret(msg, out);
  if (e) Errorf("Unmarshalling error: %v\n", e);
  return e;
}

std::string decodeFailure(const Error& e) {
  return Format("Authentication broker: error getting information from message: %s", e);
}

// Wipes the values but keeps the pairs, so it can run on a configuration that is about to be
// cleared, moved over or destroyed.
void wipeConfiguration(std::vector<AuthBrokerConfiguration>& configs) {
  for (auto& group : configs) {
    for (auto& pair : group.ConfigValues) {
      if (pair.Key == "password") wipeSecret(pair.Value);
    }
  }
}

// What a queued request carries to the worker; the passwords in it are cleared when it goes.
struct LoginWork {
  rpc::AuthBrokerLoginReq req;
  rpc::AuthBrokerLoginRes reply;
  std::string type;
  std::vector<AuthBrokerConfiguration> config;
  // Runs when the last shared pointer goes, which also covers requests that never reach the worker
  // because decoding failed or the queue was full.
  ~LoginWork() {
    wipeSecret(req.Password);
    wipeConfiguration(config);
  }
};

struct UserListWork {
  rpc::AuthBrokerUserListReq req;
  rpc::AuthBrokerUserListRes reply;
  std::string type;
  std::vector<AuthBrokerConfiguration> config;
  ~UserListWork() { wipeConfiguration(config); }
};

}  // namespace

// Works in whole seconds and in UTC whatever the host's time zone: the Unix epoch gives
// "19700101000000Z". For four-digit years the text takes 15 characters plus the terminator, well
// within the buffer.
std::string generalizedTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &utc);
  return buf;
}

AuthBrokerMessageProcessor::AuthBrokerMessageProcessor(rpc::ControllerSender& sender, const core::ClientData& client,
                                                       LdapOptions options, std::size_t queueCapacity)
    : sender_(sender), client_(client), options_(std::move(options)), worker_(queueCapacity) {}

// The worker still exists while this body runs. Wiping here does not disturb its jobs, because
// each one carries its own copy of the configuration.
AuthBrokerMessageProcessor::~AuthBrokerMessageProcessor() { wipeConfiguration(authBrokerConfiguration_); }

void AuthBrokerMessageProcessor::clearConfiguration() {
  // Must come before clear(), which releases the strings without overwriting them.
  wipeConfiguration(authBrokerConfiguration_);
  authBrokerConfiguration_.clear();
}

std::optional<boost::json::value> AuthBrokerMessageProcessor::processAuthBrokerEnable(const std::string& msg) {
  if (isAuthBrokerGateway_) {
    Infof("Authentication broker: this broker is already active: this call will update auth broker parametrization");
  }
  rpc::CommonHeader reply;
  reply.Cmd = "AuthBrokerEnable";
  Error err;
  // Nothing has been changed yet, so a message that cannot be decoded leaves an active broker with
  // its previous settings.
  auto req = rpc::unmarshallMessage<rpc::AuthBrokerEnableReq>(msg, &err);
  if (!req) {
    fail(reply, kStatusFailure, decodeFailure(err));
    return json::ToValue(reply);
  }
  // The new configuration is built to one side and replaces the old one only when complete.
  // Reserving the final size keeps the vectors from reallocating while they hold passwords.
  std::vector<AuthBrokerConfiguration> converted;
  converted.reserve(req->Parameters.size());
  for (auto& group : req->Parameters) {
    AuthBrokerConfiguration c;
    c.ConfigValues.reserve(group.size());
    for (auto& entry : group) {
      c.ConfigValues.push_back({entry.Key, entry.Value});
      // The pair above took a copy of the value, so the decoded original is wiped at once.
      if (entry.Key == "password") wipeSecret(entry.Value);
    }
    converted.push_back(std::move(c));
  }
  isAuthBrokerGateway_ = true;
  authBrokerType_ = req->Type;
  // The old passwords are wiped before the assignment below, which would release them without
  // overwriting.
  clearConfiguration();
  authBrokerConfiguration_ = std::move(converted);
  // Each pair prints its password as "*****".
  Infof("Authentication broker: broker activation processed successfully. Parameters received: %v",
        authBrokerConfiguration_);
  reply.MsgId = req->MsgId;
  reply.Token = req->Token;
  return json::ToValue(reply);
}

std::optional<boost::json::value> AuthBrokerMessageProcessor::processAuthBrokerDisable(const std::string& msg) {
  rpc::CommonHeader reply;
  reply.Cmd = "AuthBrokerDisable";
  if (!isAuthBrokerGateway_) {
    fail(reply, kStatusNotBroker, "Authentication broker: this gateway is not an auth broker: cannot disable.");
    return json::ToValue(reply);
  }
  Error err;
  // The state changes only after a successful decode, so a malformed disable message leaves the
  // broker active.
  auto req = rpc::unmarshallMessage<rpc::CommonHeader>(msg, &err);
  if (!req) {
    fail(reply, kStatusFailure, decodeFailure(err));
    return json::ToValue(reply);
  }
  isAuthBrokerGateway_ = false;
  // Back to the type the member starts with, so a disabled node is in the same state as one that
  // was never enabled.
  authBrokerType_ = "Veltrane";
  clearConfiguration();
  Infof("Authentication broker: broker deactivation processed successfully.");
  reply.MsgId = req->MsgId;
  reply.Token = req->Token;
  return json::ToValue(reply);
}

std::optional<boost::json::value> AuthBrokerMessageProcessor::processAuthBrokerLogin(const std::string& msg) {
  // Shared with the queued job, so that `reply` can still be filled in here when the queue refuses
  // the work.
  auto work = std::make_shared<LoginWork>();
  rpc::AuthBrokerLoginRes& reply = work->reply;
  reply.Cmd = "AuthBrokerLoginResp";
  reply.Role = "U";
  if (Error e = decodeRequest(msg, work->req)) {
    fail(reply, kStatusFailure, decodeFailure(e));
    return json::ToValue(reply);
  }
  if (!isAuthBrokerGateway_) {
    fail(reply, kStatusFailure, kNotABroker);
    return json::ToValue(reply);
  }
  reply.MsgId = work->req.MsgId;
  reply.Token = client_.AuthToken();
  reply.Username = work->req.Username;
  reply.Domain = work->req.Domain;
  work->type = authBrokerType_;
  // Copied on the message task, so the worker never reads the members, which a later enable or
  // disable may change while the job waits.
  work->config = authBrokerConfiguration_;
  const bool queued = worker_.TrySubmit([this, work] {
    login(std::move(work->req), std::move(work->reply), work->type, std::move(work->config));
  });
  // A refused job has not run, so the reply is intact. After a successful submit the worker may
  // already be moving from `work`, and this function must not touch it or `reply` again.
  if (!queued) {
    fail(reply, kStatusFailure, kBusy);
    return json::ToValue(reply);
  }
  return std::nullopt;
}

void AuthBrokerMessageProcessor::login(rpc::AuthBrokerLoginReq req, rpc::AuthBrokerLoginRes reply, std::string type,
                                       std::vector<AuthBrokerConfiguration> config) {
  auto out = std::make_shared<rpc::AuthBrokerLoginRes>(std::move(reply));
  auto [broker, err] = CreateAuthBroker(type, config, options_);
  // The settings are needed only to create the broker, so their passwords are wiped before the
  // directory is contacted, on success and failure alike.
  wipeConfiguration(config);
  if (err) {
    wipeSecret(req.Password);
    fail(*out, kStatusFailure, err.text());
  } else {
    auto [result, authErr] = broker->AuthenticateUser(AuthBrokerUser{"", req.Username, req.Password});
    // Done before the result is examined, so that each outcome below leaves the password cleared.
    wipeSecret(req.Password);
    if (authErr) {
      fail(*out, kStatusFailure, authErr.text());
    } else {
      if (result == kLoginAccepted) {
        out->Status = 0;
      } else {
        // A refused login is a regular answer, not an error, so it bypasses fail(). Disable is set
        // only for kUserNotUnique; any other refusal leaves it false.
        out->Status = kStatusLoginFailed;
        out->Disable = result == kUserNotUnique;
      }
      // Also logged for a refused login: it says that the directory gave an answer, not that the
      // user was accepted.
      Infof("Authentication broker: login process finished correctly for user %s", req.Username);
    }
  }
  send(out, out->Cmd, out->MsgId);
}

std::optional<boost::json::value> AuthBrokerMessageProcessor::processAuthBrokerGetUserList(const std::string& msg) {
  auto work = std::make_shared<UserListWork>();
  rpc::AuthBrokerUserListRes& reply = work->reply;
  reply.Cmd = "AuthBrokerGetUserList";
  if (decodeRequest(msg, work->req)) {
    fail(reply, kStatusFailure, "Authentication broker: error getting information from message.");
    return json::ToValue(reply);
  }
  // Filled in before the checks below, so that their refusals also carry the request's id.
  reply.MsgId = work->req.MsgId;
  reply.Token = client_.AuthToken();
  reply.DomainId = work->req.DomainId;
  if (!isAuthBrokerGateway_) {
    fail(reply, kStatusFailure, kNotABroker);
    return json::ToValue(reply);
  }
  work->type = authBrokerType_;
  work->config = authBrokerConfiguration_;
  const bool queued = worker_.TrySubmit([this, work] {
    getUserList(std::move(work->req), std::move(work->reply), work->type, std::move(work->config));
  });
  if (!queued) {
    fail(reply, kStatusFailure, kBusy);
    return json::ToValue(reply);
  }
  return std::nullopt;
}

void AuthBrokerMessageProcessor::getUserList(rpc::AuthBrokerUserListReq req, rpc::AuthBrokerUserListRes reply,
                                             std::string type, std::vector<AuthBrokerConfiguration> config) {
  auto out = std::make_shared<rpc::AuthBrokerUserListRes>(std::move(reply));
  auto [broker, err] = CreateAuthBroker(type, config, options_);
  wipeConfiguration(config);
  if (err) {
    fail(*out, kStatusFailure, err.text());
  } else {
    // Taken before the search: a user changed while the directory answers is listed again by
    // the next request that starts from this time, never missed.
    const std::string timestamp = generalizedTime(std::chrono::system_clock::now());
    auto [users, listErr] = broker->GetUserList(req.Timestamp);
    if (listErr) {
      fail(*out, kStatusFailure, Format("Authenticatio broker: get user list failed: %s", listErr));
    } else {
      std::vector<rpc::AuthBrokerUserEntry> entries;
      entries.reserve(users.size());
      for (auto& u : users) entries.push_back({std::move(u.Username), std::move(u.Id)});
      out->UserList = std::move(entries);
      // Set only together with a list. A failed search sends neither, so the controller gets no
      // new starting time for users it has not received.
      out->Timestamp = timestamp;
      Infof("Authentication broker: get user list processed successfully");
    }
  }
  send(out, out->Cmd, out->MsgId);
}

// `cmd` and `msgId` may refer to strings inside the reply, as they do in both callers. The caller
// must keep its own pointer until this returns, because the one passed here is moved into the
// sender before the log line reads them. A failed send is logged and not repeated.
void AuthBrokerMessageProcessor::send(std::shared_ptr<const rpc::RPCMessageIdentifiable> reply, const std::string& cmd,
                                      const std::string& msgId) {
  if (Error e = sender_.Send(std::move(reply))) {
    Errorf("Authentication broker: reply %s to request %s not sent: %v", cmd, msgId, e);
  }
}

}  // namespace veltrane::broker
