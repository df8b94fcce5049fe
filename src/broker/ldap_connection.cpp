#include "broker/ldap_connection.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>

#include "broker/ldap_library.h"
#include "broker/ldap_settings.h"
#include "logging/logger.h"

namespace veltrane::broker {

using logging::Errorf;

namespace {

using Clock = std::chrono::steady_clock;

// The largest LDAP message accepted from a directory (one search entry or result).
constexpr ber_len_t kMaxIncomingMessage = 4 * 1024 * 1024;

timeval toTimeval(std::chrono::milliseconds d) {
  if (d.count() < 0) d = std::chrono::milliseconds(0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

bool isHostName(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.front() == '-') return false;
  std::size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return true;
}

bool isIPv6Literal(const std::string& h) {
  in6_addr a{};
  return inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

// The text of a failed libldap call or operation result, with the server's diagnostic.
std::string describe(int code, const char* diagnostic) {
  std::string text = Format("%s (%d)", Ldap().err2string(code), code);
  if (diagnostic && *diagnostic) text += Format(": %s", diagnostic);
  return text;
}

struct MessageFree {
  void operator()(LDAPMessage* m) const { Ldap().msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageFree>;

}  // namespace

std::pair<std::string, Error> ldapServerUrl(const std::string& address, const std::string& port) {
  std::string host;
  if (isHostName(address)) {
    host = address;
  } else if (isIPv6Literal(address)) {
    host = "[" + address + "]";
  } else {
    return {"", MakeError("invalid directory server address %q", address)};
  }
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  const long number = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
  if (number < 1 || number > 65535) return {"", MakeError("invalid directory server port %q", port)};
  return {Format("ldap://%s:%d/", host, number), Error()};
}

bool isAttributeName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (std::isalpha(static_cast<unsigned char>(name[0]))) {  // descr: ALPHA *(ALPHA / DIGIT / "-")
    for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
  }
  // numericoid: number 1*("." number), no leading zeros
  std::size_t digits = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (digits == 0) return false;
      digits = 0;
    } else if (std::isdigit(static_cast<unsigned char>(name[i]))) {
      if (digits == 1 && name[i - 1] == '0') return false;
      ++digits;
    } else {
      return false;
    }
  }
  return name.find('.') != std::string_view::npos;
}

std::string escapeFilterValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      const auto b = static_cast<unsigned char>(c);
      out += '\\';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

LdapConnection::LdapConnection(LDAP* ld, std::string url, const LdapOptions& options)
    : ld_(ld), url_(std::move(url)), options_(options) {}

LdapConnection::~LdapConnection() { Ldap().unbind_ext_s(ld_, nullptr, nullptr); }

Error LdapConnection::libraryError(int rc) {
  char* diagnostic = nullptr;
  Ldap().get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
  Error e = MakeError("%s: %s", url_, describe(rc, diagnostic));
  Ldap().memfree(diagnostic);
  return e;
}

Error LdapConnection::waitResult(int msgid, Clock::time_point deadline, LDAPMessage** res, int all) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  timeval tv = toTimeval(left);
  const int rc = Ldap().result(ld_, msgid, all, &tv, res);
  if (rc > 0) return Error();
  if (rc == 0) {
    Ldap().abandon_ext(ld_, msgid, nullptr, nullptr);
    return MakeError("%s: no answer from the directory within %v", url_, options_.operationLimit);
  }
  int code = LDAP_OTHER;
  Ldap().get_option(ld_, LDAP_OPT_RESULT_CODE, &code);
  return libraryError(code);
}

Error LdapConnection::resultError(LDAPMessage* res, int* code) {
  int err = LDAP_SUCCESS;
  char* diagnostic = nullptr;
  const int rc = Ldap().parse_result(ld_, res, &err, nullptr, &diagnostic, nullptr, nullptr, 0);
  if (rc != LDAP_SUCCESS) err = rc;
  if (code) *code = err;
  Error e;
  if (err != LDAP_SUCCESS) e = MakeError("%s: %s", url_, describe(err, diagnostic));
  Ldap().memfree(diagnostic);
  return e;
}

Error LdapConnection::StartTls() {
  int msgid = 0;
  if (int rc = Ldap().start_tls(ld_, nullptr, nullptr, &msgid); rc != LDAP_SUCCESS) return libraryError(rc);
  LDAPMessage* raw = nullptr;
  if (Error e = waitResult(msgid, Clock::now() + options_.operationLimit, &raw, LDAP_MSG_ALL)) return e;
  MessagePtr res(raw);
  if (Error e = resultError(res.get())) return e;
  // The handshake itself is bounded by the network time-out, set to the operation limit.
  if (int rc = Ldap().install_tls(ld_); rc != LDAP_SUCCESS) return libraryError(rc);
  return Error();
}

Error LdapConnection::Bind(const std::string& dn, const std::string& password) {
  if (password.empty()) return MakeError("%s: empty password, bind not attempted", url_);
  berval cred{};
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  int msgid = 0;
  if (int rc = Ldap().sasl_bind(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid); rc != LDAP_SUCCESS) {
    return libraryError(rc);
  }
  LDAPMessage* raw = nullptr;
  if (Error e = waitResult(msgid, Clock::now() + options_.operationLimit, &raw, LDAP_MSG_ALL)) return e;
  MessagePtr res(raw);
  return resultError(res.get());
}

std::pair<std::vector<LdapEntry>, Error> LdapConnection::Search(const std::string& base, const std::string& filter,
                                                                const std::string& attribute, bool paged) {
  std::vector<LdapEntry> entries;
  int refused = LDAP_SUCCESS;
  Error e = searchOnce(base, filter, attribute, paged, entries, &refused);
  if (e && paged && (refused == LDAP_ADMINLIMIT_EXCEEDED || refused == LDAP_UNAVAILABLE_CRITICAL_EXTENSION ||
                     refused == LDAP_UNWILLING_TO_PERFORM)) {
    entries.clear();
    e = searchOnce(base, filter, attribute, false, entries, nullptr);
  }
  if (e) entries.clear();
  return {std::move(entries), e};
}

// One search, page after page when `paged`. `refusedCode` receives the result code of a first
// page that failed (the server may be refusing the paging control).
Error LdapConnection::searchOnce(const std::string& base, const std::string& filter, const std::string& attribute,
                                 bool paged, std::vector<LdapEntry>& out, int* refusedCode) {
  std::string attr = attribute;
  char* attrs[] = {attr.data(), nullptr};
  berval cookie{};
  bool firstPage = true;
  struct CookieFree {
    berval* c;
    ~CookieFree() { Ldap().ber_memfree(c->bv_val); }
  } cookieFree{&cookie};

  for (;;) {
    LDAPControl* pageControl = nullptr;
    if (paged) {
      if (int rc = Ldap().create_page_control(ld_, options_.pageSize, &cookie, 0, &pageControl); rc != LDAP_SUCCESS) {
        return libraryError(rc);
      }
    }
    LDAPControl* controls[] = {pageControl, nullptr};
    int msgid = 0;
    const int rc = Ldap().search_ext(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0,
                                   paged ? controls : nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &msgid);
    if (pageControl) Ldap().control_free(pageControl);
    if (rc != LDAP_SUCCESS) return libraryError(rc);

    const auto deadline = Clock::now() + options_.operationLimit;
    for (;;) {
      LDAPMessage* raw = nullptr;
      if (Error e = waitResult(msgid, deadline, &raw, LDAP_MSG_ONE)) return e;
      MessagePtr msg(raw);
      const int type = Ldap().msgtype(msg.get());
      if (type == LDAP_RES_SEARCH_ENTRY) {
        if (out.size() >= options_.maxListedUsers) {
          Ldap().abandon_ext(ld_, msgid, nullptr, nullptr);
          return MakeError("%s: more than %d entries found", url_, options_.maxListedUsers);
        }
        LdapEntry entry;
        if (char* dn = Ldap().get_dn(ld_, msg.get())) {
          entry.dn = dn;
          Ldap().memfree(dn);
        }
        if (berval** values = Ldap().get_values_len(ld_, msg.get(), attribute.c_str())) {
          if (values[0]) entry.value.assign(values[0]->bv_val, values[0]->bv_len);
          Ldap().value_free_len(values);
        }
        out.push_back(std::move(entry));
        continue;
      }
      if (type != LDAP_RES_SEARCH_RESULT) continue;  // references: referrals are not followed

      int code = LDAP_SUCCESS;
      char* diagnostic = nullptr;
      LDAPControl** serverControls = nullptr;
      const int prc = Ldap().parse_result(ld_, msg.get(), &code, nullptr, &diagnostic, nullptr, &serverControls, 0);
      if (prc != LDAP_SUCCESS) code = prc;
      Error e;
      if (code != LDAP_SUCCESS) {
        e = MakeError("%s: %s", url_, describe(code, diagnostic));
        if (firstPage && refusedCode) *refusedCode = code;
      }
      Ldap().memfree(diagnostic);
      bool more = false;
      if (!e && paged) {
        Ldap().ber_memfree(cookie.bv_val);
        cookie = berval{};
        if (LDAPControl* pc = Ldap().control_find(LDAP_CONTROL_PAGEDRESULTS, serverControls, nullptr)) {
          ber_int_t estimate = 0;
          if (Ldap().parse_pageresponse_control(ld_, pc, &estimate, &cookie) == LDAP_SUCCESS) {
            more = cookie.bv_len > 0;
          }
        }
      }
      Ldap().controls_free(serverControls);
      if (e) return e;
      if (!more) return Error();
      firstPage = false;
      break;  // next page
    }
  }
}

std::pair<std::unique_ptr<LdapConnection>, Error> getLdapConnection(const std::string& address, const std::string& port,
                                                                    const std::string& secureFlag, const std::string& user,
                                                                    const std::string& password,
                                                                    const LdapOptions& options) {
  auto fail = [](const char* line, Error e) -> std::pair<std::unique_ptr<LdapConnection>, Error> {
    Errorf(line, e);
    return {nullptr, e};
  };
  auto [url, urlErr] = ldapServerUrl(address, port);
  if (urlErr) return fail("LDAP Broker: error binding with server: %s", urlErr);

  std::string unloadable;
  if (!LoadLdapLibrary(&unloadable)) {
    return fail("LDAP Broker: error binding with server: %s", MakeError("%s: %s", url, unloadable));
  }
  LDAP* ld = nullptr;
  if (int rc = Ldap().initialize(&ld, url.c_str()); rc != LDAP_SUCCESS) {
    return fail("LDAP Broker: error binding with server: %s", MakeError("%s: %s", url, describe(rc, nullptr)));
  }
  auto conn = std::make_unique<LdapConnection>(ld, url, options);

  // Everything the broker relies on is set here, so that no host file can change it.
  const int version = LDAP_VERSION3, noLimit = LDAP_NO_LIMIT, neverDeref = LDAP_DEREF_NEVER;
  timeval connectLimit = toTimeval(options.connectLimit), operationLimit = toTimeval(options.operationLimit);
  Ldap().set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  Ldap().set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  Ldap().set_option(ld, LDAP_OPT_DEREF, &neverDeref);
  Ldap().set_option(ld, LDAP_OPT_SIZELIMIT, &noLimit);
  Ldap().set_option(ld, LDAP_OPT_TIMELIMIT, &noLimit);
  Ldap().set_option(ld, LDAP_OPT_TIMEOUT, &operationLimit);
  Ldap().set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connectLimit);

  if (int rc = Ldap().connect(ld); rc != LDAP_SUCCESS) {
    return fail("LDAP Broker: error binding with server: %s", conn->libraryError(rc));
  }
  Sockbuf* sb = nullptr;
  if (Ldap().get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb) {
    ber_len_t max = kMaxIncomingMessage;
    Ldap().ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &max);
  }
  // From here on the network time-out bounds the TLS handshake.
  Ldap().set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &operationLimit);

  if (parseSecureFlag(secureFlag).value_or(false)) {
    // A TLS context of this connection's own: the certificate must chain to the given
    // authorities and name the server address (checked by libldap against the URL's host).
    const int demand = LDAP_OPT_X_TLS_DEMAND, tls12 = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2, client = 0;
    int rc = Ldap().set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (rc == LDAP_OPT_SUCCESS) rc = Ldap().set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, options.caFile.c_str());
    if (rc == LDAP_OPT_SUCCESS) rc = Ldap().set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, nullptr);
    if (rc == LDAP_OPT_SUCCESS) rc = Ldap().set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls12);
    if (rc == LDAP_OPT_SUCCESS) rc = Ldap().set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
    Error tlsErr = rc == LDAP_OPT_SUCCESS ? conn->StartTls() : conn->libraryError(rc);
    if (tlsErr) return fail("LDAP Broker: error during TLS connection: %s", tlsErr);
  }
  if (Error e = conn->Bind(user, password)) return fail("LDAP Broker: error binding readonly user: %s", e);
  return {std::move(conn), Error()};
}

}  // namespace veltrane::broker
