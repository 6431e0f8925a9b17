/*
 * Tests the updater with gtest, covering version precedence, manifest reading, the platform name,
 * minisign verification with the development key, and whole updates run by Updater against a
 * FakeService that serves the manifest and the package. The Updater tests point the executable
 * option at a scratch program file, so installs replace that file and never the test binary. Every
 * refused case checks that the old program and the folder are unchanged. Signing writes its data
 * and signature files into the scratch folder, which is why a clean folder holds three entries.
 * The last test adopts orphaned processes to check that the version probe kills what a hanging
 * program started.
 */
#include "updater/updater.h"

#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <cstring>
#include <set>
#include <span>
#include <tuple>

#include "context/deployment.h"
#include "core/log.h"
#include "core/runtime.h"
#include "fake_service.h"
#include "updater/updater_testing.h"
#include "updater/version_probe.h"

namespace kestrova::updater {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace updater::testing;

// Parses a version known to be valid; the result is used without a check, so only valid texts
// belong here.
context::SemVer v(std::string_view text) { return *context::SemVer::parse(text); }

// Covers numeric rather than text order of fields, ignored build metadata, a pre-release below its
// release, more identifiers ranking higher, numeric identifiers below alphanumeric ones, and
// numbers of 20 and 21 digits, which exceed 64 bits and are still ordered by their length.
TEST(CompareVersions, FollowsSemanticVersionPrecedence) {
  struct Case {
    const char *a, *b;
    std::strong_ordering expected;
  } cases[] = {
      {"1.2.16", "1.2.17", std::strong_ordering::less},
      {"1.10.0", "1.9.99", std::strong_ordering::greater},  // numbers, not texts
      {"2.0.0", "1.99.99", std::strong_ordering::greater},
      {"1.2.16", "1.2.16+build.7", std::strong_ordering::equal},
      {"1.3.0-rc.1", "1.3.0", std::strong_ordering::less},
      {"1.3.0-rc.1", "1.2.16", std::strong_ordering::greater},
      {"1.0.0-alpha", "1.0.0-alpha.1", std::strong_ordering::less},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", std::strong_ordering::less},
      {"1.0.0-beta.2", "1.0.0-beta.11", std::strong_ordering::less},
      {"1.0.0-beta.11", "1.0.0-rc.1", std::strong_ordering::less},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    // The second check reverses each pair. For an expected less, c.expected <=> 0 is less, and 0
    // <=> less is greater.
    EXPECT_EQ(compare(v(c.a), v(c.b)), c.expected) << c.a << " vs " << c.b;
    // The same pair the other way round.
    EXPECT_EQ(compare(v(c.b), v(c.a)), 0 <=> (c.expected <=> 0)) << c.b << " vs " << c.a;
  }
}

TEST(ReadManifest, OnlyANewerVersionIsAnUpdate) {
  const auto current = v("1.2.16");
  // An equal version, an older one, the same version with build metadata, a pre-release of it, and
  // a much older one: none of them is an update from 1.2.16.
  for (const char* offered : {"1.2.16", "1.2.15", "1.2.16+rebuild", "1.2.16-rc.9", "0.9.0"}) {
    // manifest builds a body offering a version, package address and signature. The signature is
    // stored Base64-encoded there, as the decoded value checked below shows.
    auto read = read_manifest(manifest(offered, "https://h/p", "sig"), current);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_FALSE(read->has_value()) << offered;
  }
  auto read =
      read_manifest(manifest("1.2.17", "https://h/kestrova-agent", "the signature"), current);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->version, v("1.2.17"));
  EXPECT_EQ((*read)->url, "https://h/kestrova-agent");
  EXPECT_EQ((*read)->signature, "the signature");
  // The notes come from the fixed text of the manifest helper.
  EXPECT_EQ((*read)->notes, "Fixes");
}

// Each body gets past the checks that come before the one it aims at: a body without a version
// fails on the version, a bad pub_date fails before any platforms check, and an entry that has
// only a url fails on the missing signature.
TEST(ReadManifest, RejectsWhatCannotBeAnUpdate) {
  // A valid Base64 signature, so the HTTP case fails on the address and not on the signature.
  const std::string sig = base64("sig");
  const std::string entry = "\"" + std::string(kPlatform) + "\": ";
  struct Case {
    std::string body, error;
  } cases[] = {
      {"not json", "invalid update manifest"},
      {"[\"1.2.17\"]", "not a JSON object"},
      {"{\"platforms\": {}}", "version"},
      {"{\"version\": \"1.2\"}", "invalid semantic version"},
      {"{\"version\": \"1.2.17\", \"pub_date\": \"yesterday\"}", "pub_date"},
      {"{\"version\": \"1.2.17\"}", "no \"platforms\" object"},
      {"{\"version\": \"1.2.17\", \"platforms\": {\"darwin-x86_64\": {}}}",
       "no package for " + std::string(kPlatform)},
      {"{\"version\": \"1.2.17\", \"platforms\": {" + entry + "{\"url\": \"https://h/p\"}}}",
       "signature"},
      {"{\"version\": \"1.2.17\", \"platforms\": {" + entry +
           "{\"url\": \"http://h/p\", \"signature\": \"" + sig + "\"}}}",
       "not HTTPS"},
      {"{\"version\": \"1.2.17\", \"platforms\": {" + entry +
           "{\"url\": \"https://h/p\", \"signature\": \"%%%\"}}}",
       "not Base64"},
  };
  for (const auto& c : cases) {
    auto read = read_manifest(c.body, v("1.2.16"));
    ASSERT_FALSE(read.ok()) << c.body;
    EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.body;
  }
}

// The kernel's name for the machine, so that a build for another architecture asks for its own
// package.
TEST(Platform, IsTheBuildsArchitectureAsTheKernelNamesIt) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "a 32-bit build may run on a kernel of 64 bits";
  utsname machine;
  ASSERT_EQ(::uname(&machine), 0);
  // The kernel's machine name; kPlatform was chosen from the compiler's target, so a difference
  // shows the table and the kernel disagree.
  EXPECT_EQ(kPlatform, "linux-" + std::string(machine.machine));
}

class Signatures : public ::testing::Test {
 protected:
  // The fixture verifies with the development key embedded in the deployment settings.
  Signatures() : key_(*parse_public_key(deployment::kUpdatePubkey)) {}
  ScratchDir dir_;
  PublicKey key_;
  // The literal is split after "\x7f" because a hex escape takes every following hex digit, and
  // 'E' is one. The length 19 keeps "\x7f" and "ELF version 1.2.17" and drops the line end, so the
  // last byte of the data is '7'.
  const std::string data_ = std::string(
      "\x7f"
      "ELF version 1.2.17\n",
      19);
};

TEST_F(Signatures, DevelopmentKeyIsTheOneInTheKeyFiles) {
  std::string pub =
      read_file(std::filesystem::path(KESTROVA_UPDATE_KEY_DIR) / "kestrova-update.pub");
  // The key file is plain text, so it is Base64-encoded first to match the form that
  // parse_public_key reads.
  auto key = parse_public_key(base64(pub));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->key, key_.key);
  EXPECT_EQ(key->key_id, key_.key_id);
  // Empty text, text that is not Base64, and valid Base64 that is not a minisign key file must all
  // be refused.
  for (std::string_view broken : {"", "%%%", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    EXPECT_FALSE(parse_public_key(broken).ok()) << broken;
  }
}

TEST_F(Signatures, AcceptOnlyAnIntactFileAndCommentFromTheKey) {
  // sign makes the prehashed form with the version's trusted comment by default; the options pick
  // the legacy form or a second key pair named "other".
  const std::string prehashed = sign(dir_.path(), data_);
  const std::string legacy = sign(dir_.path(), data_, {.legacy = true});
  const std::string other_key =
      sign(dir_.path(), data_, {.secret_key = make_key_pair(dir_.path(), "other")});
  // The start of the Base64 signature line differs between the two algorithm tags, which proves
  // sign produced both forms.
  ASSERT_NE(prehashed.find("\nRUT"), std::string::npos) << "expected the prehashed form";
  ASSERT_NE(legacy.find("\nRWT"), std::string::npos) << "expected the legacy form";

  std::string tampered_comment = prehashed;
  // Changes "kestrova" to "kestrovb" inside the trusted comment only; the signature lines stay, so
  // only the global signature can catch it.
  tampered_comment.replace(tampered_comment.find("kestrova-agent 1.2.17"), 8, "kestrovb");
  std::string tampered_data = data_;
  // Changes the last byte of the data, its '7', so both signature forms must fail on the file.
  tampered_data.back() = '\t';
  // Replaces the signature line's first 12 bytes (algorithm, key id, two bytes of signature).
  auto with_head = [](std::string minisig, std::string_view head) {
    minisig.replace(minisig.find('\n') + 1, head.size(), head);
    return minisig;
  };
  // 16 Base64 characters encode exactly 12 bytes (16 × 6 = 96 bits), so swapping them leaves the
  // rest of the line decoding to the same bytes.
  const std::string our_head = prehashed.substr(prehashed.find('\n') + 1, 16);
  // The other key's signature under our key id: only the Ed25519 check can refuse it.
  const std::string relabelled = with_head(other_key, our_head);
  // An invalid Base64 head makes the signature line undecodable, which verify reports as a format
  // error.
  const std::string not_base64 = with_head(prehashed, "%%%%%%%%%%%%%%%%");

  struct Case {
    const char* name;
    std::string data, minisig, error;  // empty error: valid
  } cases[] = {
      {"prehashed", data_, prehashed, ""},
      {"legacy", data_, legacy, ""},
      {"prehashed, CRLF line ends", data_,
       [&] {
         std::string s;
         // Each '\n' becomes "\r\n"; lines drops the '\r', so this text must still verify.
         for (char c : prehashed) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(),
       ""},
      {"another key", data_, other_key, "another key"},
      {"another key under our key id", data_, relabelled, "does not match the file"},
      {"tampered file", tampered_data, prehashed, "does not match the file"},
      {"tampered file, legacy", tampered_data, legacy, "does not match the file"},
      {"tampered trusted comment", data_, tampered_comment, "trusted comment does not match"},
      {"empty", data_, "", "not a minisign signature file"},
      {"no trusted comment", data_, prehashed.substr(0, prehashed.find("trusted comment:")),
       "not a minisign signature file"},
      {"signature line not Base64", data_, not_base64, "not a minisign signature file"},
  };
  for (const auto& c : cases) {
    auto verified = verify(c.data, c.minisig, key_);
    if (c.error.empty()) {
      ASSERT_TRUE(verified.ok()) << c.name << ": " << verified.error();
      // Every valid case returns the trusted comment that sign used by default.
      EXPECT_EQ(*verified, "kestrova-agent 1.2.17") << c.name;
    } else {
      ASSERT_FALSE(verified.ok()) << c.name;
      EXPECT_THAT(verified.error(), HasSubstr(c.error)) << c.name;
    }
  }
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Each test starts from an old program file with mode 0751, a mode unusual enough to show
  // whether an install keeps permissions.
  UpdaterTest() {
    write_file(program_, kOldProgram);
    ::chmod(program_.c_str(), 0751);
  }

  // The updater runs as version 1.2.16, so 1.2.17 is an update, and it replaces the scratch
  // program instead of the test binary.
  Updater make(std::vector<std::string> endpoints = {}) {
    if (endpoints.empty()) endpoints = {service_.base_url() + "/kestrova-downloads/latest.json"};
    auto made = Updater::create(
        {.endpoints = std::move(endpoints), .pubkey = deployment::kUpdatePubkey}, v("1.2.16"),
        {.executable = program_.string(), .probe_timeout = kProbeTimeout});
    EXPECT_TRUE(made.ok()) << made.error();
    return std::move(*made);
  }
  // Sets the standing answers for the manifest path and /pkg; the manifest's package address is
  // /pkg on the same fake service.
  void offer(std::string_view version, const std::string& package, const std::string& minisig) {
    service_.set_default("/kestrova-downloads/latest.json",
                         kestrova::testing::FakeService::Answer::reply(
                             200, manifest(version, service_.base_url() + "/pkg", minisig)));
    service_.set_default("/pkg", kestrova::testing::FakeService::Answer::reply(200, package));
  }

  // Only the file being replaced, never checked as ELF; the literal is split for the same
  // hex-escape reason as data_.
  static constexpr std::string_view kOldProgram =
      "\x7f"
      "ELF old program";
  ScratchDir dir_;
  std::filesystem::path program_ = dir_.path() / "kestrova-agent";
  kestrova::testing::FakeService service_;
  // A program package that answers the probe with 1.2.17, as the successful installs below show.
  const std::string package_ = program_package("version 1.2.17");
};

// Each setting breaks one rule of Updater::create: no endpoint, a plain-HTTP endpoint, or a key
// that is not a minisign key.
TEST_F(UpdaterTest, SettingsThatCannotWorkAreRefused) {
  const std::string key = deployment::kUpdatePubkey;
  struct Case {
    context::UpdaterSettings settings;
    std::string error;
  } cases[] = {
      {{.endpoints = {}, .pubkey = key}, "no update endpoint"},
      {{.endpoints = {"http://updates.example/latest.json"}, .pubkey = key}, "not HTTPS"},
      {{.endpoints = {"https://updates.example/latest.json"}, .pubkey = "bm90IGEga2V5"},
       "invalid update public key"},
  };
  for (const auto& c : cases) {
    auto made = Updater::create(c.settings, v("1.2.16"));
    ASSERT_FALSE(made.ok()) << c.error;
    EXPECT_THAT(made.error(), HasSubstr(c.error));
  }
}

TEST_F(UpdaterTest, ChecksDownloadsVerifiesAndReplacesTheProgram) {
  offer("1.2.17", package_, sign(dir_.path(), package_));
  Updater updater = make();
  auto update = updater.check();
  ASSERT_TRUE(update.ok()) << update.error();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, v("1.2.17"));
  // A single manifest request, since check stops at the first endpoint that answers.
  auto requests = service_.requests("/kestrova-downloads/latest.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");

  auto package = updater.download(**update);
  ASSERT_TRUE(package.ok()) << package.error();
  // install runs the header check and the version probe on package_ before renaming it over
  // program_.
  ASSERT_TRUE(updater.install(*package).ok());
  EXPECT_EQ(read_file(program_), package_);
  struct stat st;
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  // install copied the 0751 mode from the target's stat onto the new file.
  EXPECT_EQ(st.st_mode & 07777, 0751u) << "the program keeps its permissions";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 3)
      << "the program and the two signing files, no temporary file left";
}

// An install killed midway leaves its temporary file, the package's full size; the next install
// clears away every such file of this program's, and nothing else.
TEST_F(UpdaterTest, AnInstallRemovesTheTemporaryFilesOfKilledInstalls) {
  // The exact prefix plus six letters or digits: these are removed.
  const std::string stale[] = {".kestrova-agent.update-a1B2c3", ".kestrova-agent.update-ZZZZZZ"};
  // Each kept name breaks exactly one rule of the match.
  const std::string kept[] = {
      ".kestrova-agent.update-",         // no random part
      ".kestrova-agent.update-a1B2c",    // too short
      ".kestrova-agent.update-a1B2c3d",  // too long
      ".kestrova-agent.update-a1.2c3",   // not mkstemp's characters
      ".other-program.update-a1B2c3",    // another program's
      "kestrova-agent.update-a1B2c3",    // not hidden
      "notes.txt",
  };
  for (const auto& names :
       {std::span<const std::string>(stale), std::span<const std::string>(kept)}) {
    for (const auto& name : names) {
      write_file(dir_.path() / name, package_);
      ::chmod((dir_.path() / name).c_str(), 0755);
    }
  }
  // Of the right name, but no file an install wrote.
  std::filesystem::create_directory(dir_.path() / ".kestrova-agent.update-fold3r");
  // The link points at a regular file, so only the symlink check keeps it; the directory fails the
  // regular-file check.
  std::filesystem::create_symlink("notes.txt", dir_.path() / ".kestrova-agent.update-l1nk00");

  offer("1.2.17", package_, sign(dir_.path(), package_));
  Updater updater = make();
  auto update = updater.check();
  ASSERT_TRUE(update.ok() && update->has_value());
  auto package = updater.download(**update);
  ASSERT_TRUE(package.ok()) << package.error();
  // Both download, through replaceable, and install run create_beside, so stale files are removed
  // even before the package arrives.
  ASSERT_TRUE(updater.install(*package).ok());

  EXPECT_EQ(read_file(program_), package_);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    left.insert(entry.path().filename().string());
  std::set<std::string> expected(std::begin(kept), std::end(kept));
  expected.insert({"kestrova-agent", "signed-data", "signed-data.minisig",
                   ".kestrova-agent.update-fold3r", ".kestrova-agent.update-l1nk00"});
  // Left are exactly the kept names, the program, the two signing files and the two entries that
  // are not regular files.
  EXPECT_EQ(left, expected);
}

// The running program's header with one field changed: what a signed package built for another
// machine, or one that is no program, looks like.
template <typename T>
std::string with_header_field(std::string package, std::size_t offset, T value) {
  // Writes `value` in the host's byte order, the same way own_machine is read in the test below.
  std::memcpy(package.data() + offset, &value, sizeof value);
  return package;
}

// Each header case changes one field of a valid package. A 32-bit class still leaves a readable
// header, since the 32-bit header is shorter, so it fails as another machine. A relocatable type
// fails as not a program. 63 bytes, or the 4-byte magic alone, are too short to read.
TEST_F(UpdaterTest, NothingUnverifiedOrUnusableIsInstalled) {
  const std::string good_sig = sign(dir_.path(), package_);
  Updater updater = make();
  std::uint16_t own_machine;
  // The running build's machine, read from package_'s header.
  std::memcpy(&own_machine, package_.data() + offsetof(Elf64_Ehdr, e_machine), sizeof own_machine);
  // Any machine code other than this one's: AArch64, unless that is this machine.
  const std::uint16_t other_machine = own_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  const unsigned char other_order = package_[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
  const std::string another_machine =
      "Failed to install the update: the package is a program for "
      "another machine";
  const std::string not_a_program = "Failed to install the update: the package is not a program";
  const std::string does_not_start =
      "Failed to install the update: the new program does not start here: ";

  struct Case {
    const char* name;
    std::string package, minisig, error;
  } cases[] = {
      {"package changed after signing", package_ + "!", good_sig,
       "The update's signature is not valid: the signature does not match the file"},
      {"signature of another file", package_, sign(dir_.path(), "other"),
       "The update's signature is not valid"},
      {"signed, but not a program", "a tar archive", "", not_a_program},
      {"built for another machine",
       with_header_field(package_, offsetof(Elf64_Ehdr, e_machine), other_machine), "",
       another_machine},
      {"32-bit", with_header_field(package_, EI_CLASS, static_cast<unsigned char>(ELFCLASS32)), "",
       another_machine},
      {"the other byte order", with_header_field(package_, EI_DATA, other_order), "",
       another_machine},
      {"an object file",
       with_header_field(package_, offsetof(Elf64_Ehdr, e_type), std::uint16_t{ET_REL}), "",
       not_a_program},
      {"a header cut short", package_.substr(0, sizeof(Elf64_Ehdr) - 1), "", not_a_program},
      {"the ELF magic alone", package_.substr(0, 4), "", not_a_program},
      // Programs of this machine's kind, signed for the offered version; only starting one tells.
      {"built for a dynamic loader that this system lacks", with_missing_interpreter(package_), "",
       does_not_start + "its program interpreter does not exist"},
      {"fails when started", program_package("fail"), "",
       does_not_start + "it ended with status 3: the package's complaint"},
      {"ends by a signal when started", program_package("abort"), "",
       does_not_start + "it was ended by signal 6 (Aborted)"},
      // A build of an older version, signed as the newer one.
      {"answers with another version", program_package("version 1.2.15"), "",
       "Failed to install the update: the new program says it is version \"1.2.15\", not 1.2.17"},
  };
  for (auto& c : cases) {
    // Empty: signed as it is, so that only the install can refuse it.
    if (c.minisig.empty()) c.minisig = sign(dir_.path(), c.package);
    offer("1.2.17", c.package, c.minisig);
    auto update = updater.check();
    ASSERT_TRUE(update.ok() && update->has_value()) << c.name;
    auto package = updater.download(**update);
    // A failed download becomes a Status, so cases refused at either stage meet the same checks;
    // the expected text shows which stage refused.
    Status installed = package ? updater.install(*package) : Status(error(package.error()));
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_THAT(installed.error(), StartsWith(c.error)) << c.name;
    // A refused case must leave the old program in place.
    EXPECT_EQ(read_file(program_), kOldProgram) << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 3)
        << c.name << ": the program and the two signing files, no temporary file left";
  }
}

// The signature vouches for the version too: whoever serves the manifest cannot offer an older
// signed build under a newer number.
TEST_F(UpdaterTest, SignatureMustNameExactlyTheOfferedVersion) {
  // One updater serves every case; its current version stays 1.2.16 after an install, so each
  // check still offers the update.
  Updater updater = make();
  struct Case {
    const char *offered, *comment;
    bool installs;
  } cases[] = {
      {"1.2.17", "kestrova-agent 1.2.15", false},  // an older build offered as 1.2.17
      {"1.2.17", "kestrova-agent 1.2.17-rc.1", false},
      {"1.2.17", "kestrova-agent 1.2.17+rebuild", false},
      {"1.2.17", "kestrova-agent 1.2.17 ", false},
      {"1.2.17", "kestrova-agent  1.2.17", false},
      {"1.2.17", "1.2.17", false},
      {"1.2.17", "other-product 1.2.17", false},
      {"1.2.17", "timestamp:1765000000\tfile:kestrova-agent\thashed", false},  // minisign's own
      {"1.2.18-rc.1+build.5", "kestrova-agent 1.2.18-rc.1+build.5", true},
      {"1.2.17", "kestrova-agent 1.2.17", true},
  };
  for (const auto& c : cases) {
    // Restores the old program, since the cases that install replace it.
    write_file(program_, kOldProgram);
    // The program answers with the offered version, so only the trusted comment decides whether
    // download succeeds.
    const std::string program = program_package(std::string("version ") + c.offered);
    offer(c.offered, program, sign(dir_.path(), program, {.trusted_comment = c.comment}));
    auto update = updater.check();
    ASSERT_TRUE(update.ok() && update->has_value()) << c.comment;
    auto package = updater.download(**update);
    if (!c.installs) {
      ASSERT_FALSE(package.ok()) << c.comment;
      // The comment is compared whole as text, not by precedence, so "1.2.17+rebuild" names an
      // equal version and is still refused.
      EXPECT_EQ(package.error(),
                fmt::format("The update's signature is not for version {}: its trusted comment is "
                            "{}, not \"kestrova-agent {}\"",
                            c.offered, log::quoted(c.comment), c.offered));
      EXPECT_EQ(read_file(program_), kOldProgram) << c.comment;
      continue;
    }
    ASSERT_TRUE(package.ok()) << c.comment << ": " << package.error();
    ASSERT_TRUE(updater.install(*package).ok()) << c.comment;
    EXPECT_EQ(read_file(program_), program) << c.comment;
  }
}

TEST_F(UpdaterTest, TransportFailuresAreErrors) {
  Updater updater = make();
  using Answer = kestrova::testing::FakeService::Answer;

  // push answers the next request to the path; no standing answer is set yet.
  service_.push("/kestrova-downloads/latest.json", Answer::reply(404, ""));
  auto update = updater.check();
  ASSERT_FALSE(update.ok());
  // A non-success status is an error, not an absent update.
  EXPECT_EQ(update.error(), "Failed to fetch the update manifest: 404 Not Found");

  // A redirect is not followed, not even to the same host.
  service_.push("/kestrova-downloads/latest.json",
                {.status = 302, .headers = {{"Location", service_.base_url() + "/elsewhere"}}});
  update = updater.check();
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error(), "Failed to fetch the update manifest: 302 Found");
  // Nothing asked for the redirect target.
  EXPECT_TRUE(service_.requests("/elsewhere").empty());

  // The second endpoint answers when the first cannot.
  offer("1.2.17", package_, sign(dir_.path(), package_));
  // The first endpoint fails at transport, so check moves on to the second.
  Updater two = make(
      {"https://localhost:1/latest.json", service_.base_url() + "/kestrova-downloads/latest.json"});
  update = two.check();
  ASSERT_TRUE(update.ok()) << update.error();
  EXPECT_TRUE(update->has_value());

  service_.push("/pkg", Answer::dropped());
  // The dropped connection for the package fails the download and leaves the program unchanged.
  auto package = updater.download(**update);
  ASSERT_FALSE(package.ok());
  EXPECT_THAT(package.error(), StartsWith("Failed to download the update: "));
  EXPECT_EQ(read_file(program_), kOldProgram);
}

// On a slow link the package takes as long as it keeps moving; a stall ends its download. The
// limits are small here, the server slow at its own pace.
TEST_F(UpdaterTest, APackageDownloadEndsOnAStallRatherThanOnItsLength) {
  using Answer = kestrova::testing::FakeService::Answer;
  // Three times the stall window at fifty times the lowest speed.
  const std::string slow_package(15000, 'p');
  // A stall limit of 100 bytes/s over 1 s. The paced answer sends 500 bytes every 100 ms, which is
  // 5000 bytes/s, so its 15000 bytes take about 3 s without ever stalling.
  auto made = Updater::create(
      {.endpoints = {service_.base_url() + "/kestrova-downloads/latest.json"},
       .pubkey = deployment::kUpdatePubkey},
      v("1.2.16"),
      {.executable = program_.string(),
       .package_timeout = std::chrono::hours(1),
       .package_stall = {.bytes_per_second = 100, .time = std::chrono::seconds(1)}});
  ASSERT_TRUE(made.ok()) << made.error();
  struct Case {
    const char* name;
    Answer answer;
    const char* failure;  // empty: downloaded whole
  } cases[] = {
      {"stalls after the headers", Answer::stalled_body(200), "too slow"},
      {"slow but steady",
       Answer::paced(200, slow_package, {.bytes = 500, .every = std::chrono::milliseconds(100)}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("1.2.17", slow_package, sign(dir_.path(), slow_package));
    service_.push("/pkg", c.answer);
    auto update = made->check();
    ASSERT_TRUE(update.ok() && update->has_value());
    auto package = made->download(**update);
    // An empty failure text marks the case that must download whole.
    if (*c.failure) {
      ASSERT_FALSE(package.ok());
      EXPECT_THAT(package.error(), StartsWith("Failed to download the update: "));
      EXPECT_THAT(package.error(), HasSubstr(c.failure));
      EXPECT_EQ(read_file(program_), kOldProgram);
      continue;
    }
    ASSERT_TRUE(package.ok()) << package.error();
    EXPECT_EQ(package->bytes(), slow_package);
  }
}

// A file marked immutable cannot be renamed over: nothing is fetched for it. Root may mark one
// (CAP_LINUX_IMMUTABLE), on a file system that keeps the mark.
TEST_F(UpdaterTest, AProgramFileMarkedToStayIsNotDownloadedFor) {
  offer("1.2.17", package_, sign(dir_.path(), package_));
  Updater updater = make();
  auto update = updater.check();
  ASSERT_TRUE(update.ok() && update->has_value());
  int fd = ::open(program_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // Skips where the file system or the process's privileges do not allow the mark.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    ::close(fd);
    GTEST_SKIP() << "this file system keeps no such marks";
  }
  const int marked = flags | FS_IMMUTABLE_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &marked) != 0) {
    ::close(fd);
    GTEST_SKIP() << "this process may not mark a file immutable";
  }
  // download runs replaceable first, which finds the immutable flag and refuses before any request
  // to /pkg. The flags are restored right after, before any assertion can end the test, so the
  // scratch folder stays removable.
  auto package = updater.download(**update);
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);

  ASSERT_FALSE(package.ok());
  EXPECT_EQ(package.error(), "Failed to install the update: " + program_.string() +
                                 " is marked immutable or append-only");
  EXPECT_TRUE(service_.requests("/pkg").empty()) << "nothing downloaded";
  EXPECT_EQ(read_file(program_), kOldProgram);
}

// A body announced as too large is refused before any of it comes; one whose length is not
// announced, once it outgrows the limit.
TEST_F(UpdaterTest, OversizedPackageIsRefused) {
  using Answer = kestrova::testing::FakeService::Answer;
  const std::string big(4096, 'x');
  // max_package is 1024 bytes against a 4096-byte body, and the stall limit is 1 byte/s over 2 s.
  auto made =
      Updater::create({.endpoints = {service_.base_url() + "/kestrova-downloads/latest.json"},
                       .pubkey = deployment::kUpdatePubkey},
                      v("1.2.16"),
                      {.executable = program_.string(),
                       .package_stall = {.bytes_per_second = 1, .time = std::chrono::seconds(2)},
                       .max_package = 1024});
  ASSERT_TRUE(made.ok());
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      // Only the announcement can refuse it: the body never comes, and the download would end
      // when it stalls.
      {"announced, never sent", {.status = 200, .body = big, .body_sent = 0, .stall_body = true}},
      {"sent without its length", {.status = 200, .body = big, .chunked = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("1.2.17", big, sign(dir_.path(), big));
    service_.push("/pkg", c.answer);
    auto update = made->check();
    ASSERT_TRUE(update.ok() && update->has_value());
    auto package = made->download(**update);
    ASSERT_FALSE(package.ok());
    // The same message for both cases shows that the size limit, not the stall, ended the body
    // that is never sent.
    EXPECT_EQ(package.error(),
              "Failed to download the update: the answer is larger than 1024 bytes");
  }
}

// The probe of a program that never answers ends at its limit: the program and the child it
// started are killed, and nothing of them is left, not even a zombie. This process takes in the
// orphaned child, so that it can see how the child ended.
TEST(VersionProbe, AProgramThatNeverAnswersIsKilledWithWhatItStarted) {
  ScratchDir dir;
  const auto program = dir.path() / "hangs";
  write_file(program, program_package("hang"));
  ::chmod(program.c_str(), 0755);
  // As a subreaper, this process becomes the parent of the program's orphaned child, so it can
  // collect that child's status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  auto answer = probe_version(program.string(), std::chrono::seconds(2));
  ASSERT_FALSE(answer.ok());
  // The error names the 2 s limit in milliseconds.
  EXPECT_EQ(answer.error(), "it did not answer within 2000 ms");
  // The program itself was reaped. Its child, if it got as far as starting one, is this
  // process's now: killed, it ends; left alive, it would keep this wait from ending.
  auto orphan = run_aside(
      [] {
        int status = 0;
        // waitpid(-1) blocks until some child ends; run_aside gives up after 30 s, which is how a
        // child still running would show.
        pid_t pid = ::waitpid(-1, &status, 0);
        return std::tuple{pid, status, errno};
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(orphan.has_value()) << "the program's child is still running";
  auto [pid, status, wait_error] = *orphan;
  // A pid above zero means a child was collected, and it must have ended by SIGKILL with no other
  // child left; otherwise waitpid found no child at all.
  if (pid > 0) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "another child is left";
    EXPECT_EQ(errno, ECHILD);
  } else {
    EXPECT_EQ(wait_error, ECHILD) << "no child is left, not even a zombie";
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace kestrova::updater
