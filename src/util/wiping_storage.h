#pragma once
// Memory that held a secret is zeroed before it is given back.
//
// WipingResource is a Boost.JSON memory resource over the heap whose every block is wiped on
// release, so a parsed message's strings (a password among them) do not linger in freed memory.
// WipeString zeroes a text's bytes in place and empties it.
#include <cstddef>
#include <string>

#include <boost/container/pmr/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>

namespace veltrane {

void WipeBytes(void* data, std::size_t size);
void WipeString(std::string& s);

// A storage for one parse whose blocks are zeroed when the values using it are destroyed; the
// blocks come from `upstream` (the heap when null), which must outlive the storage.
boost::json::storage_ptr MakeWipingStorage(boost::container::pmr::memory_resource* upstream = nullptr);

}  // namespace veltrane
