/*
 * Opens libldap with dlopen and resolves the functions the broker needs into one table of
 * pointers. Both public functions go through Library(), whose static result holds either the full
 * table or the reason for the failure. LoadLdapLibrary reports that failure to its caller, so it
 * must have succeeded before Ldap() is used, which hands out the same table and throws when there
 * is none.
 */
#include "broker/ldap_library.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>

namespace veltrane::broker {
namespace {

// The library the build was made against (CMake passes its soname).
constexpr const char* kLdapSoname = VT_LDAP_SONAME;

struct Loaded {
  LdapLibrary table{};
  bool ok = false;
  std::string why;
};

// The pointer type is deduced from the table field being filled. When the symbol is missing, fn
// ends up null and *why names it.
template <class Fn>
bool Bind(void* lib, const char* name, Fn& fn, std::string* why) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  if (!fn) *why = std::string(kLdapSoname) + " lacks " + name;
  return fn != nullptr;
}

Loaded Load() {
  Loaded l;
  // Never unloaded: connections of the broker may live as long as the daemon.
  void* lib = ::dlopen(kLdapSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // dlerror may return null, and a string must not be built from a null pointer, hence the
    // fallback text.
    const char* err = ::dlerror();
    l.why = std::string("cannot load ") + kLdapSoname + ": " + (err ? err : "unknown error");
    return l;
  }
  LdapLibrary& t = l.table;
  std::string& why = l.why;
  // The && chain stops at the first missing symbol: `why` names that one and the fields after it
  // stay null, so the table may be used only when ok is true.
  bool ok = Bind(lib, "ldap_initialize", t.initialize, &why) && Bind(lib, "ldap_err2string", t.err2string, &why) &&
            Bind(lib, "ldap_set_option", t.set_option, &why) && Bind(lib, "ldap_get_option", t.get_option, &why) &&
            Bind(lib, "ldap_unbind_ext_s", t.unbind_ext_s, &why) && Bind(lib, "ldap_connect", t.connect, &why) &&
            Bind(lib, "ldap_install_tls", t.install_tls, &why) && Bind(lib, "ldap_start_tls", t.start_tls, &why) &&
            Bind(lib, "ldap_sasl_bind", t.sasl_bind, &why) && Bind(lib, "ldap_search_ext", t.search_ext, &why) &&
            Bind(lib, "ldap_result", t.result, &why) && Bind(lib, "ldap_msgtype", t.msgtype, &why) &&
            Bind(lib, "ldap_msgfree", t.msgfree, &why) && Bind(lib, "ldap_abandon_ext", t.abandon_ext, &why) &&
            Bind(lib, "ldap_parse_result", t.parse_result, &why) && Bind(lib, "ldap_get_dn", t.get_dn, &why) &&
            Bind(lib, "ldap_get_values_len", t.get_values_len, &why) &&
            Bind(lib, "ldap_value_free_len", t.value_free_len, &why) && Bind(lib, "ldap_memfree", t.memfree, &why) &&
            Bind(lib, "ldap_create_page_control", t.create_page_control, &why) &&
            Bind(lib, "ldap_parse_pageresponse_control", t.parse_pageresponse_control, &why) &&
            Bind(lib, "ldap_control_find", t.control_find, &why) &&
            Bind(lib, "ldap_control_free", t.control_free, &why) &&
            Bind(lib, "ldap_controls_free", t.controls_free, &why) &&
            Bind(lib, "ber_memfree", t.ber_memfree, &why) && Bind(lib, "ber_sockbuf_ctrl", t.ber_sockbuf_ctrl, &why);
  l.ok = ok;
  return l;
}

const Loaded& Library() {
  // A local static is initialised once even when threads race. A failed load is kept as well:
  // later calls get the same reason without a new attempt.
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

const LdapLibrary* LoadLdapLibrary(std::string* why) {
  const Loaded& l = Library();
  if (!l.ok) {
    if (why) *why = l.why;
    return nullptr;
  }
  return &l.table;
}

const LdapLibrary& Ldap() {
  const Loaded& l = Library();
  if (!l.ok) throw std::logic_error("libldap used before it was loaded");
  return l.table;
}

}  // namespace veltrane::broker
