#include "util/wiping_storage.h"

#include <string.h>

#include <new>

#include <boost/container/pmr/memory_resource.hpp>

namespace veltrane {
namespace {

class WipingResource final : public boost::container::pmr::memory_resource {
 public:
  explicit WipingResource(memory_resource* upstream) : upstream_(upstream) {}

 protected:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (upstream_) return upstream_->allocate(bytes, align);
    return ::operator new(bytes, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    WipeBytes(p, bytes);
    if (upstream_) return upstream_->deallocate(p, bytes, align);
    ::operator delete(p, bytes, std::align_val_t(align));
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

 private:
  memory_resource* upstream_;
};

}  // namespace

void WipeBytes(void* data, std::size_t size) {
  if (data && size) ::explicit_bzero(data, size);
}

void WipeString(std::string& s) {
  // The whole capacity: a shorter text written over a longer one leaves the rest behind.
  s.resize(s.capacity());
  WipeBytes(s.data(), s.size());
  s.clear();
}

boost::json::storage_ptr MakeWipingStorage(boost::container::pmr::memory_resource* upstream) {
  return boost::json::make_shared_resource<WipingResource>(upstream);
}

}  // namespace veltrane
