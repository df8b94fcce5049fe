#pragma once
// libldap, loaded the first time a directory is used. A node that never brokers a login does
// not map the directory client and the TLS stack it brings (GnuTLS, p11-kit, nettle, gmp,
// libunistring: about 2.5 MB of an idle daemon's memory). The broker reaches every libldap
// function through the table below, typed from libldap's own declarations.
#include <lber.h>
#include <ldap.h>

#include <string>

namespace veltrane::broker {

struct LdapLibrary {
  decltype(&::ldap_initialize) initialize;
  decltype(&::ldap_err2string) err2string;
  decltype(&::ldap_set_option) set_option;
  decltype(&::ldap_get_option) get_option;
  decltype(&::ldap_unbind_ext_s) unbind_ext_s;
  decltype(&::ldap_connect) connect;
  decltype(&::ldap_install_tls) install_tls;
  decltype(&::ldap_start_tls) start_tls;
  decltype(&::ldap_sasl_bind) sasl_bind;
  decltype(&::ldap_search_ext) search_ext;
  decltype(&::ldap_result) result;
  decltype(&::ldap_msgtype) msgtype;
  decltype(&::ldap_msgfree) msgfree;
  decltype(&::ldap_abandon_ext) abandon_ext;
  decltype(&::ldap_parse_result) parse_result;
  decltype(&::ldap_get_dn) get_dn;
  decltype(&::ldap_get_values_len) get_values_len;
  decltype(&::ldap_value_free_len) value_free_len;
  decltype(&::ldap_memfree) memfree;
  decltype(&::ldap_create_page_control) create_page_control;
  decltype(&::ldap_parse_pageresponse_control) parse_pageresponse_control;
  decltype(&::ldap_control_find) control_find;
  decltype(&::ldap_control_free) control_free;
  decltype(&::ldap_controls_free) controls_free;
  decltype(&::ber_memfree) ber_memfree;
  decltype(&::ber_sockbuf_ctrl) ber_sockbuf_ctrl;
};

// Loads libldap once (later calls return the same table); null, with the reason in *why, when
// it cannot be loaded or lacks a function.
const LdapLibrary* LoadLdapLibrary(std::string* why);
// The loaded table: only for code that holds an LDAP handle, which LoadLdapLibrary gave.
const LdapLibrary& Ldap();

}  // namespace veltrane::broker
