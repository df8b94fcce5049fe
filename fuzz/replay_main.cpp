// Runs a fuzz harness without libFuzzer: every file under the given directories, then a fixed
// number of deterministic mutations of each (byte flips, truncations, extensions), so the
// harness is exercised by ctest under the sanitizers of the build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional, as with libFuzzer: a harness's one-time setup.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

void Run(const std::vector<uint8_t>& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

void Mutate(const std::vector<uint8_t>& seed, std::mt19937& rng, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8_t> m = seed;
    switch (rng() % 4) {
      case 0:
        if (!m.empty()) m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        m.resize(m.empty() ? 0 : rng() % m.size());
        break;
      case 2:
        for (int n = rng() % 16; n > 0; --n) m.push_back(static_cast<uint8_t>(rng()));
        break;
      default:
        for (int n = 1 + rng() % 8; n > 0 && !m.empty(); --n)
          m[rng() % m.size()] = static_cast<uint8_t>(rng());
    }
    Run(m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::mt19937 rng(20261215);
  size_t files = 0;
  for (int a = 1; a < argc; ++a) {
    std::filesystem::path root(argv[a]);
    std::vector<std::filesystem::path> paths;
    if (std::filesystem::is_directory(root)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) paths.push_back(e.path());
    } else {
      paths.push_back(root);
    }
    std::sort(paths.begin(), paths.end());
    for (auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Run(data);
      Mutate(data, rng, 500);
      ++files;
    }
  }
  if (files == 0) {
    std::fprintf(stderr, "no inputs given\n");
    return 1;
  }
  std::printf("ran %zu inputs and their mutations\n", files);
  return 0;
}
