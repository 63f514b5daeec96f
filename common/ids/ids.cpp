#include "common/ids/ids.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>

namespace mirn::ids {

namespace {

const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A seed no one can work out from the time the process started: drawn from
// the system's entropy source. Should that be unavailable, the clock and
// the process id at least keep two processes apart.
std::mt19937_64 SeededEngine() {
  try {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  } catch (...) {
    const auto now = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    std::seed_seq seq{uint32_t(now), uint32_t(now >> 32), uint32_t(getpid())};
    return std::mt19937_64(seq);
  }
}

// The one generator of the process: the last id's time and random part.
struct Generator {
  std::mutex mu;
  std::mt19937_64 rng = SeededEngine();
  uint64_t last_ms = 0;
  uint16_t hi = 0;  // upper 16 of the 80 random bits
  uint64_t lo = 0;  // lower 64
};

Generator& Gen() {
  static Generator g;
  return g;
}

}  // namespace

namespace {

void EncodeTo(char* out, uint64_t ms, uint16_t hi, uint64_t lo) {
  // 128 bits: 48 of time, 80 of randomness; 26 characters of 5 bits each,
  // the first one carrying only the top 3 bits.
  unsigned __int128 v = (unsigned __int128)(ms & 0xFFFFFFFFFFFFULL) << 80 | (unsigned __int128)hi << 64 | lo;
  for (int i = 25; i >= 0; --i) {
    out[i] = kAlphabet[unsigned(v & 31)];
    v >>= 5;
  }
}

}  // namespace

std::string Encode(uint64_t ms, uint16_t hi, uint64_t lo) {
  std::string out(26, '0');
  EncodeTo(out.data(), ms, hi, lo);
  return out;
}

void AppendNew(std::string& out) {
  uint64_t ms;
  uint16_t hi;
  uint64_t lo;
  {
    Generator& g = Gen();
    std::lock_guard<std::mutex> lock(g.mu);
    // The clock is read under the lock: read outside it, a thread holding an
    // older time could reset the generator after a newer id was made, and the
    // next id of the same millisecond would then start from fresh random bits.
    ms = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    if (ms == g.last_ms) {
      uint64_t step = 1 + g.rng() % 0xFFFFFFFFULL;  // 1 .. 2^32-1
      uint64_t before = g.lo;
      g.lo += step;
      if (g.lo < before) ++g.hi;  // carry into the upper bits
    } else {
      g.last_ms = ms;
      g.lo = g.rng();
      g.hi = uint16_t(g.rng());
    }
    hi = g.hi;
    lo = g.lo;
  }
  char text[26];
  EncodeTo(text, ms, hi, lo);
  out.append(text, sizeof text);
}

std::string New() {
  std::string out;
  out.reserve(26);
  AppendNew(out);
  return out;
}

}  // namespace mirn::ids
