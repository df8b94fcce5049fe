// Memory that held a secret is zeroed before it goes back to the allocator.
#include "util/wiping_storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "util/json_record.h"
#include "util/json_text.h"

namespace veltrane {
namespace {

// The heap, checking every block it takes back: all zero, or the block is counted as dirty.
class CheckingHeap final : public boost::container::pmr::memory_resource {
 public:
  int allocated = 0, returned = 0, dirty = 0;

 protected:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    ++allocated;
    return ::operator new(bytes, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    ++returned;
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < bytes; ++i) {
      if (b[i] != 0) {
        ++dirty;
        break;
      }
    }
    ::operator delete(p, bytes, std::align_val_t(align));
  }
  bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }
};

constexpr const char* kLogin =
    R"({"cmd":"AuthBrokerLogin","username":"someone","password":"a-password-long-enough-for-the-heap-0123456789"})";

TEST(WipingStorage, ParsedSecretsAreZeroedWhenTheValueGoes) {
  CheckingHeap heap;
  {
    boost::json::value v;
    ASSERT_FALSE(json::JsonParse(kLogin, v, MakeWipingStorage(&heap)));
    ASSERT_EQ(v.at("password").as_string(), "a-password-long-enough-for-the-heap-0123456789");
  }
  EXPECT_GT(heap.allocated, 0);
  EXPECT_EQ(heap.returned, heap.allocated);
  EXPECT_EQ(heap.dirty, 0);
}

struct Login {
  std::string Username, Password;
  static void JsonFields(json::Fields<Login>& f) {
    f.field("username", &Login::Username).field("password", &Login::Password);
  }
};

TEST(WipingStorage, DecodeSecretFillsTheRecord) {
  Login login;
  ASSERT_FALSE(json::DecodeSecret(kLogin, login));
  EXPECT_EQ(login.Username, "someone");
  EXPECT_EQ(login.Password, "a-password-long-enough-for-the-heap-0123456789");
  EXPECT_TRUE(json::DecodeSecret("{not json", login));
}

TEST(WipingStorage, WipeStringClearsItsWholeBuffer) {
  std::string s = "a-password-long-enough-for-the-heap-0123456789";
  s = "short";  // the longer text's tail is still in the buffer
  const char* buffer = s.data();
  const std::size_t capacity = s.capacity();
  WipeString(s);
  EXPECT_TRUE(s.empty());
  ASSERT_EQ(s.data(), buffer);  // clear() keeps the buffer, so it can be looked at
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], 0) << i;
}

}  // namespace
}  // namespace veltrane
