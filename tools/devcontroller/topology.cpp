#include "devcontroller/topology.h"

#include <fstream>
#include <set>
#include <sstream>

#include <boost/json.hpp>

namespace veltrane::devcontroller {

namespace bj = boost::json;

namespace {

// Reads an optional string member; a member of another kind is an error.
Error str(const bj::object& o, const char* key, std::string& out, bool required, const char* where) {
  const bj::value* v = o.if_contains(key);
  if (!v) return required ? MakeError("topology: %s without \"%s\"", where, key) : Error{};
  if (!v->is_string()) return MakeError("topology: \"%s\" of %s is not a string", key, where);
  out = std::string(v->get_string());
  return {};
}

const bj::array* arr(const bj::object& o, const char* key) {
  const bj::value* v = o.if_contains(key);
  return v ? v->if_array() : nullptr;
}

struct NodeKey {
  const char* key;
  std::string TopologyNode::*field;
  bool required;
};
constexpr NodeKey kNodeKeys[] = {
    {"name", &TopologyNode::name, true},         {"domain", &TopologyNode::domain, true},
    {"password", &TopologyNode::password, true}, {"role", &TopologyNode::role, true},
    {"vip", &TopologyNode::vip, true},           {"endpoint", &TopologyNode::endpoint, false},
    {"eid", &TopologyNode::eid, false},
};

Error parseNode(const bj::value& v, TopologyNode& n) {
  const bj::object* o = v.if_object();
  if (!o) return MakeError("topology: a node is not an object");
  for (const NodeKey& k : kNodeKeys) {
    if (Error e = str(*o, k.key, n.*k.field, k.required, n.name.empty() ? "a node" : n.name.c_str())) return e;
  }
  if (n.role != "U" && n.role != "S") return MakeError("topology: node %s has role %q, not \"U\" or \"S\"", n.name, n.role);
  if (n.eid.empty()) n.eid = "eid-" + n.name;
  return {};
}

}  // namespace

const TopologyNode* Topology::node(const std::string& name) const {
  for (const auto& n : nodes)
    if (n.name == name) return &n;
  return nullptr;
}

const TopologyService* Topology::service(const std::string& name) const {
  for (const auto& s : services)
    if (s.name == name) return &s;
  return nullptr;
}

std::vector<const TopologyPolicy*> Topology::policiesOf(const std::string& name) const {
  std::vector<const TopologyPolicy*> out;
  for (const auto& p : policies)
    for (const auto& n : p.nodes)
      if (n == name) {
        out.push_back(&p);
        break;
      }
  return out;
}

Error ParseTopology(const std::string& text, Topology& out) {
  bj::error_code ec;
  bj::value root = bj::parse(text, ec);
  if (ec) return MakeError("topology: %s", ec.message());
  const bj::object* o = root.if_object();
  if (!o) return MakeError("topology: not a JSON object");
  Topology t;
  std::set<std::string> names;
  if (const bj::array* a = arr(*o, "nodes")) {
    for (const auto& v : *a) {
      TopologyNode n;
      if (Error e = parseNode(v, n)) return e;
      if (!names.insert(n.name).second) return MakeError("topology: node %s appears twice", n.name);
      t.nodes.push_back(std::move(n));
    }
  }
  if (const bj::array* a = arr(*o, "services")) {
    for (const auto& v : *a) {
      const bj::object* so = v.if_object();
      if (!so) return MakeError("topology: a service is not an object");
      TopologyService s;
      if (Error e = str(*so, "name", s.name, true, "a service")) return e;
      if (Error e = str(*so, "gateway", s.gateway, true, s.name.c_str())) return e;
      const TopologyNode* gw = t.node(s.gateway);
      if (!gw || gw->role != "S") return MakeError("topology: service %s: %s is not a gateway node", s.name, s.gateway);
      t.services.push_back(std::move(s));
    }
  }
  if (const bj::array* a = arr(*o, "policies")) {
    for (const auto& v : *a) {
      const bj::object* po = v.if_object();
      if (!po) return MakeError("topology: a policy is not an object");
      TopologyPolicy p;
      if (Error e = str(*po, "name", p.name, true, "a policy")) return e;
      if (Error e = str(*po, "service", p.service, true, p.name.c_str())) return e;
      if (Error e = str(*po, "allowed_ips", p.allowedIps, false, p.name.c_str())) return e;
      if (!t.service(p.service)) return MakeError("topology: policy %s names unknown service %s", p.name, p.service);
      if (const bj::array* ns = arr(*po, "nodes")) {
        for (const auto& n : *ns) {
          if (!n.is_string() || !t.node(std::string(n.get_string())))
            return MakeError("topology: policy %s names an unknown node", p.name);
          p.nodes.emplace_back(n.get_string());
        }
      }
      t.policies.push_back(std::move(p));
    }
  }
  if (const bj::value* v = o->if_contains("terminate_peer_timeout")) {
    if (!v->is_int64()) return MakeError("topology: \"terminate_peer_timeout\" is not an integer");
    t.terminatePeerTimeout = v->get_int64();
  }
  out = std::move(t);
  return {};
}

Error LoadTopologyFile(const std::string& path, Topology& out) {
  std::ifstream in(path);
  if (!in) return MakeError("topology: cannot read %s", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ParseTopology(ss.str(), out);
}

}  // namespace veltrane::devcontroller
