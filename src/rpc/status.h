#pragma once
// Status codes of controller messages and their texts.
#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrane::rpc {

// "Success", "Bad Request", ... for status 0 to 8.
inline constexpr std::string_view ErrorText[] = {
    "Success",          "Bad Request",     "Permission Denied", "Login Failed",      "Internal Failure",
    "Invalid Token",    "Try Again Later", "Peer Offline",      "Already Connected",
};

// The text of a status, or nothing for a status outside the table (take the message's "text").
std::optional<std::string_view> ErrorTextFor(std::int64_t status);

}  // namespace veltrane::rpc
