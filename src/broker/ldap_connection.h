#pragma once
// One connection to a directory server: connect, StartTLS, simple bind and subtree searches,
// each with a time limit, on options set here rather than read from the host's ldap.conf or
// ldaprc (which could turn certificate checks off or referrals on).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/auth_broker.h"
#include "util/error.h"

typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;

namespace veltrane::broker {

// "ldap://host:port/" from a host name or address and a decimal port in 1..65535. Anything
// else (a blank, a second URI, a path) is an error: libldap would read it as a list of URIs.
std::pair<std::string, Error> ldapServerUrl(const std::string& address, const std::string& port);

// An attribute description as RFC 4512 allows it: a name ("uid", "sAMAccountName") or an OID.
bool isAttributeName(std::string_view name);

// A filter assertion value escaped as RFC 4515 requires ("*", "(", ")", "\" and NUL as \XX).
std::string escapeFilterValue(std::string_view value);

struct LdapEntry {
  std::string dn;
  std::string value;  // the first value of the requested attribute, "" when the entry lacks it
};

class LdapConnection {
 public:
  LdapConnection(LDAP* ld, std::string url, const LdapOptions& options);
  ~LdapConnection();  // unbinds and closes
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;

  // Simple bind. An empty password is refused here: the server would take it as an
  // unauthenticated bind and accept it without checking anything.
  Error Bind(const std::string& dn, const std::string& password);
  Error StartTls();
  // The text of a failed libldap call, with the server's diagnostic when there is one.
  Error libraryError(int rc);

  // Subtree search without dereferencing aliases, asking for one attribute. With `paged`, the
  // search asks for RFC 2696 pages (a non-critical control, so a server without it answers in
  // one go); a server that refuses the control is asked again without it.
  std::pair<std::vector<LdapEntry>, Error> Search(const std::string& base, const std::string& filter,
                                                  const std::string& attribute, bool paged);

 private:
  // Waits for the result of `msgid` until the operation's deadline; abandons it on time-out.
  Error waitResult(int msgid, std::chrono::steady_clock::time_point deadline, LDAPMessage** res, int all);
  Error resultError(LDAPMessage* res, int* code = nullptr);
  Error searchOnce(const std::string& base, const std::string& filter, const std::string& attribute, bool paged,
                   std::vector<LdapEntry>& out, int* refusedCode);

  LDAP* ld_;
  std::string url_;
  LdapOptions options_;
};

// getLdapConnection: connects (within the connect limit), switches to TLS when `secureFlag` is
// a true word, and binds as `user`. Logs the failing step; the connection is closed on failure.
std::pair<std::unique_ptr<LdapConnection>, Error> getLdapConnection(const std::string& address, const std::string& port,
                                                                    const std::string& secureFlag, const std::string& user,
                                                                    const std::string& password,
                                                                    const LdapOptions& options);

}  // namespace veltrane::broker
