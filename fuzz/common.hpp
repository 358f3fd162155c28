// Shared helpers for the libFuzzer harnesses.
//
// The loaders only read from a path, so every harness that feeds a file to a
// loader writes the input to a scratch file first. The scratch files live in
// /dev/shm when it is writable (no disk traffic at tens of thousands of
// writes per second) and carry the process id, so that several fuzzers (or
// several libFuzzer jobs) never overwrite each other's input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace lexmill_fuzz {

inline std::string printable(std::string_view s, std::size_t limit = 200) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (s.size() > limit) out += "...";
  return out;
}

[[noreturn]] inline void fail(const char* file, int line, const char* what,
                              const std::string& detail = {}) {
  std::fprintf(stderr, "%s:%d: invariant violated: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  detail: %s\n", detail.c_str());
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::lexmill_fuzz::fail(__FILE__, __LINE__, #cond))
#define FUZZ_CHECK_MSG(cond, detail) \
  ((cond) ? (void)0 : ::lexmill_fuzz::fail(__FILE__, __LINE__, #cond, (detail)))

inline bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Strict UTF-8, the same rules CPython applies when it turns a native result
// into a str: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// The six bytes every tokenizer treats as whitespace.
inline bool is_ws(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

inline std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (unsigned char c : s) {
    if (is_ws(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

inline std::string scratch_dir() {
  if (const char* env = std::getenv("LEXMILL_FUZZ_TMP"); env && *env) return env;
  if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return "/tmp";
}

// A per-process scratch file, removed again at normal exit.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name)
      : path_(scratch_dir() + "/lexmill-fuzz-" + std::to_string(getpid()) + "-" + name) {}
  ~ScratchFile() { unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

  void write(const void* data, std::size_t size) const {
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr) fail(__FILE__, __LINE__, "cannot create scratch file", path_);
    if (size != 0 && std::fwrite(data, 1, size, f) != size) {
      fail(__FILE__, __LINE__, "cannot write scratch file", path_);
    }
    if (std::fclose(f) != 0) fail(__FILE__, __LINE__, "cannot close scratch file", path_);
  }
  void write(std::string_view s) const { write(s.data(), s.size()); }

 private:
  std::string path_;
};

enum class Loader { HfJson, Tiktoken, VocabTxt };

// The only failures a loader may report. Anything else (another exception
// type, another message, a json error other than type error 302) is a bug.
inline void check_runtime_error(Loader kind, const std::string& path, const std::string& msg) {
  switch (kind) {
    case Loader::HfJson:
      if (msg == "Cannot open tokenizer.json: " + path) return;
      if (msg == "tokenizer.json loaded but vocab is empty.") return;
      if (starts_with(msg, "JSON parse error: [json.exception.")) return;
      break;
    case Loader::Tiktoken:
      if (msg == "Cannot open tiktoken file: " + path) return;
      if (msg == "tiktoken file loaded but vocab is empty.") return;
      break;
    case Loader::VocabTxt:
      if (msg == "Cannot open vocab.txt: " + path) return;
      if (msg == "vocab.txt is empty: " + path) return;
      break;
  }
  fail(__FILE__, __LINE__, "unexpected runtime_error message", printable(msg));
}

inline void check_type_error_302(const nlohmann::json::type_error& e) {
  FUZZ_CHECK_MSG(e.id == 302, e.what());
  static const char* const allowed[] = {
      "[json.exception.type_error.302] type must be number, but is null",
      "[json.exception.type_error.302] type must be number, but is object",
      "[json.exception.type_error.302] type must be number, but is array",
      "[json.exception.type_error.302] type must be number, but is string",
      "[json.exception.type_error.302] type must be string, but is null",
      "[json.exception.type_error.302] type must be string, but is object",
      "[json.exception.type_error.302] type must be string, but is array",
      "[json.exception.type_error.302] type must be string, but is number",
      "[json.exception.type_error.302] type must be string, but is boolean",
  };
  for (const char* a : allowed) {
    if (std::string_view(e.what()) == a) return;
  }
  fail(__FILE__, __LINE__, "unexpected type_error 302 message", e.what());
}

enum class Outcome { Loaded, RuntimeError, TypeError302, InvalidArgument, OutOfRange };

struct LoadOutcome {
  Outcome kind = Outcome::Loaded;
  std::string message;
};

// Runs one load and classifies how it ended; aborts on any failure outside
// the allowed set.
template <class Load>
auto classify_load(Loader kind, const std::string& path, Load&& load, LoadOutcome& outcome)
    -> std::optional<decltype(load())> {
  try {
    auto value = load();
    outcome = {Outcome::Loaded, {}};
    return value;
  } catch (const nlohmann::json::type_error& e) {
    FUZZ_CHECK_MSG(kind == Loader::HfJson, e.what());
    check_type_error_302(e);
    outcome = {Outcome::TypeError302, e.what()};
  } catch (const nlohmann::json::exception& e) {
    fail(__FILE__, __LINE__, "json exception escaped the loader", e.what());
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK_MSG(kind == Loader::Tiktoken, e.what());
    FUZZ_CHECK_MSG(std::string_view(e.what()) == "stoi", e.what());
    outcome = {Outcome::InvalidArgument, e.what()};
  } catch (const std::out_of_range& e) {
    FUZZ_CHECK_MSG(kind == Loader::Tiktoken, e.what());
    FUZZ_CHECK_MSG(std::string_view(e.what()) == "stoi", e.what());
    outcome = {Outcome::OutOfRange, e.what()};
  } catch (const std::runtime_error& e) {
    check_runtime_error(kind, path, e.what());
    outcome = {Outcome::RuntimeError, e.what()};
  } catch (const std::exception& e) {
    fail(__FILE__, __LINE__, "unexpected exception type", e.what());
  }
  return std::nullopt;
}

// Reads the input as little-endian 32-bit ids (the tail that does not fill a
// whole id is dropped).
inline std::vector<int32_t> ids_from_bytes(const uint8_t* data, std::size_t size) {
  std::vector<int32_t> ids;
  ids.reserve(size / 4);
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    const uint32_t v = uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 |
                       uint32_t(data[i + 2]) << 16 | uint32_t(data[i + 3]) << 24;
    ids.push_back(static_cast<int32_t>(v));
  }
  return ids;
}

inline const std::vector<int32_t>& extreme_ids() {
  static const std::vector<int32_t> ids = {INT32_MIN,     INT32_MIN + 1, -1,  0,   1,     99,
                                           100,           101,           255, 256, 65535, 65536,
                                           INT32_MAX - 1, INT32_MAX};
  return ids;
}

}  // namespace lexmill_fuzz
