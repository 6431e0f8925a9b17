#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"
#include "core/result.h"
#include "net/service_client.h"

namespace kestrova::updater {

// The manifest's key for packages of this build: "linux-" and the build's architecture, as the
// kernel names it (`uname -m`).
#if defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kPlatform = "linux-i686";
#elif defined(__arm__)
inline constexpr std::string_view kPlatform = "linux-armv7l";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr std::string_view kPlatform = "linux-ppc64le";
#elif defined(__s390x__)
inline constexpr std::string_view kPlatform = "linux-s390x";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kPlatform = "linux-riscv64";
#else
#error "name the update manifest's platform for this architecture"
#endif

// Semantic-version precedence: build metadata is ignored, a pre-release comes before its release.
std::strong_ordering compare(const context::SemVer& a, const context::SemVer& b);

// A minisign public key: the key id and the Ed25519 key.
struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Reads the Base64 text of a two-line minisign public-key file.
Result<PublicKey> parse_public_key(std::string_view base64_file);

// Checks a minisign signature file (`minisig`, its text) over `data`: the prehashed ("ED") and
// legacy ("Ed") forms, a key id equal to the key's, and the trusted comment under the global
// signature. Returns the trusted comment when all of that holds.
Result<std::string> verify(std::string_view data, std::string_view minisig, const PublicKey& key);

// The trusted comment that a package of `version` is signed with: "kestrova-agent 1.2.17", made
// with `minisign -S -t "kestrova-agent 1.2.17"`. The signature then vouches for the version as well
// as the bytes, so a manifest cannot offer an older signed build under a newer number.
std::string trusted_comment(const context::SemVer& version);

// An update that the manifest offers, newer than the running version.
//
// The manifest, a JSON object:
//   {"version": "1.2.17", "notes": "...", "pub_date": "2026-12-01T10:00:00+00:00",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the
//    .minisig>"}}}
// "notes" and "pub_date" may be left out; other platforms and unknown keys are ignored.
// The package is the new executable itself, signed with `minisign -S` under the trusted comment
// that names the manifest's version exactly (trusted_comment).
struct Update {
  context::SemVer version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // the .minisig file's text
};

// Reads a manifest; absent when it offers nothing newer than `current`.
Result<std::optional<Update>> read_manifest(std::string_view body, const context::SemVer& current);

// Package bytes whose signature was verified, with the version that the signature names; only
// Updater::download makes one, so nothing unverified can reach install.
class VerifiedPackage {
 public:
  const std::string& bytes() const { return bytes_; }
  const context::SemVer& version() const { return version_; }

 private:
  friend class Updater;
  VerifiedPackage(std::string bytes, context::SemVer version)
      : bytes_(std::move(bytes)), version_(std::move(version)) {}
  std::string bytes_;
  context::SemVer version_;
};

// The self-update facility: the manifest over HTTPS, the package's signature checked against the
// configured key, the program's file replaced atomically. Failures are error texts.
class Updater {
 public:
  struct Options {
    // The file to replace; empty means the running program's file.
    std::string executable;
    std::chrono::milliseconds manifest_timeout = std::chrono::seconds(15);
    // A package on a slow link takes as long as it takes while it moves: its download ends when
    // it stalls, or at a ceiling that the largest package still fits under at about 3 KB/s.
    std::chrono::milliseconds package_timeout = std::chrono::hours(24);
    net::FetchOptions::LowSpeed package_stall{.bytes_per_second = 1024,
                                              .time = std::chrono::seconds(60)};
    std::size_t max_package = std::size_t{256} << 20;
    // The new program answers the version probe as soon as the dynamic loader has done its work.
    std::chrono::milliseconds probe_timeout = std::chrono::seconds(5);
  };

  // Fails on settings that cannot work: no endpoint, an endpoint that is not HTTPS, a broken key.
  static Result<Updater> create(const context::UpdaterSettings& settings, context::SemVer current,
                                Options options);
  static Result<Updater> create(const context::UpdaterSettings& settings, context::SemVer current) {
    return create(settings, std::move(current), Options{});
  }

  // Asks the endpoints in order until one answers with a manifest; absent when it offers nothing
  // newer than the running version.
  Result<std::optional<Update>> check() const;
  // Fetches the package and verifies its signature, which must name the update's version. Fails
  // before fetching anything when the program's file cannot be replaced (install's error), since
  // a package that cannot be installed is not worth its size.
  Result<VerifiedPackage> download(const Update& update) const;
  // Writes the package beside the program's file and renames it over that file, once it is a
  // program that this machine runs: of the running program's ELF class, byte order and machine,
  // and, started as the version probe, answering with the version that its signature names.
  Status install(const VerifiedPackage& package) const;

 private:
  // The file that an install replaces.
  Result<std::string> target() const;

  Updater(std::vector<std::string> endpoints, PublicKey key, context::SemVer current,
          Options options)
      : endpoints_(std::move(endpoints)),
        key_(key),
        current_(std::move(current)),
        options_(std::move(options)) {}

  std::vector<std::string> endpoints_;
  PublicKey key_;
  context::SemVer current_;
  Options options_;
};

}  // namespace kestrova::updater
