#pragma once

#include <elf.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "updater/updater.h"

// Signed test packages, made with the minisign tool and the development key pair of
// tests/update-keys (KESTROVA_UPDATE_KEY_DIR), or with a key pair made on the spot.
namespace kestrova::updater::testing {

inline std::filesystem::path dev_secret_key() {
  return std::filesystem::path(KESTROVA_UPDATE_KEY_DIR) / "kestrova-update.key";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
}

// The version probe's limit in tests: a test machine busy with other builds may be slow to start
// a package that answers at once on a computer at rest.
inline constexpr std::chrono::seconds kProbeTimeout{30};

// A package that runs here: the tests' stand-in for the agent (tests/support/update_package.cpp,
// KESTROVA_UPDATE_PACKAGE), told how to answer the version probe: "version 1.2.17", "hang",
// "fail" or "abort".
inline std::string program_package(std::string_view behaviour) {
  return read_file(KESTROVA_UPDATE_PACKAGE) + "\n#package: " + std::string(behaviour) + "\n";
}

// `program` with its program interpreter (PT_INTERP) named as a path that does not exist: what a
// build for another system's dynamic loader is here.
inline std::string with_missing_interpreter(std::string program) {
  Elf64_Ehdr header;
  std::memcpy(&header, program.data(), sizeof header);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, program.data() + header.e_phoff + i * header.e_phentsize, sizeof segment);
    if (segment.p_type != PT_INTERP) continue;
    std::string missing = "/no/such/ld.so";
    missing.resize(segment.p_filesz, '\0');
    program.replace(segment.p_offset, segment.p_filesz, missing);
    return program;
  }
  ADD_FAILURE() << "the program names no interpreter";
  return program;
}

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string name = (std::filesystem::temp_directory_path() / "kestrova-update-XXXXXX").string();
    path_ = ::mkdtemp(name.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a program without a shell; true when it ended with status 0.
inline bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A password-less key pair under `dir`; returns the secret key's path, the public key's beside it
// as "<name>.pub".
inline std::filesystem::path make_key_pair(const std::filesystem::path& dir, std::string name) {
  auto secret = dir / (name + ".key");
  EXPECT_TRUE(
      run({"minisign", "-G", "-W", "-p", (dir / (name + ".pub")).string(), "-s", secret.string()}));
  return secret;
}

struct SignOptions {
  bool legacy = false;  // "Ed" over the file instead of "ED" over its hash
  // What a release signs with for the version that the tests' manifests offer.
  std::string trusted_comment = "kestrova-agent 1.2.17";
  std::filesystem::path secret_key = dev_secret_key();
};

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// A manifest offering `version` for this platform.
inline std::string manifest(std::string_view version, std::string_view url,
                            std::string_view minisig) {
  return "{\"version\": \"" + std::string(version) +
         "\", \"notes\": \"Fixes\", \"pub_date\": \"2026-12-01T10:00:00+00:00\", "
         "\"platforms\": {\"" +
         std::string(kPlatform) + "\": {\"url\": \"" + std::string(url) + "\", \"signature\": \"" +
         base64(minisig) + "\"}}}";
}

// The .minisig text for `data`.
inline std::string sign(const std::filesystem::path& dir, std::string_view data,
                        const SignOptions& options = {}) {
  auto file = dir / "signed-data";
  auto sig = dir / "signed-data.minisig";
  write_file(file, data);
  std::vector<std::string> args = {
      "minisign", "-S",         "-s", options.secret_key.string(), "-m", file.string(),
      "-x",       sig.string(), "-t", options.trusted_comment};
  if (options.legacy) args.push_back("-l");
  EXPECT_TRUE(run(args)) << "minisign could not sign";
  return read_file(sig);
}

}  // namespace kestrova::updater::testing
