/*
 * Tests check_for_update and update_check_task with an Updater pointed at a loopback fake service
 * and a scratch program file, registered in the app's state so the self-update facility is not
 * needed. offer sets the manifest and package answers, and updater::testing signs the packages.
 * The cases cover no newer version, a verified install followed by a restart, a failed restart,
 * refused signatures, a read-only folder that fails before the download, and remembering versions
 * that failed to install or restart. They also cover the six-hour schedule and a shell with no
 * updater. Cases that build their own runtime and app share the fixture's updater, and each new
 * app starts with an empty list of failed versions.
 */
#include "lib/update_check.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "context/context.h"
#include "context/deployment.h"
#include "core/log.h"
#include "fake_service.h"
#include "lib/setup.h"
#include "shell/headless/headless.h"
#include "updater/updater.h"
#include "updater/updater_testing.h"

namespace kestrova::lib {
namespace {

using log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Answer = testing::FakeService::Answer;
namespace signing = updater::testing;

// The same path serves as the updater's endpoint and as the key for the service's request counts.
constexpr std::string_view kManifestPath = "/kestrova-downloads/latest.json";
// The program file's contents before any update, compared after each failed case to show the file
// was left untouched.
constexpr std::string_view kOldProgram =
    "\x7f"
    "ELF version 1.2.16";

// The update check against a loopback HTTPS server, replacing a stand-in for the program's file.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // The program file is written and made executable before the updater is created on it, and the
  // running version is 1.2.16, so an offer of 1.2.17 is newer and an offer of 1.2.16 is not.
  UpdateCheckTest() : runtime_(clock_), app_(runtime_) {
    signing::write_file(program_, kOldProgram);
    ::chmod(program_.c_str(), 0755);
    auto made = updater::Updater::create(
        {.endpoints = {service_.base_url() + std::string(kManifestPath)},
         .pubkey = deployment::kUpdatePubkey},
        *context::SemVer::parse("1.2.16"),
        {.executable = program_.string(), .probe_timeout = signing::kProbeTimeout});
    EXPECT_TRUE(made.ok()) << made.error();
    // Because an updater is registered, obtain_updater returns it without checking whether the
    // facility was added.
    app_.state().manage(std::make_shared<updater::Updater>(std::move(*made)));
  }
  ~UpdateCheckTest() override { runtime_.stop(); }

  // Both answers are set as defaults, so every later check gets the same manifest and package
  // until another offer or a push.
  void offer(std::string_view version, const std::string& package, const std::string& minisig) {
    service_.set_default(
        std::string(kManifestPath),
        Answer::reply(200, signing::manifest(version, service_.base_url() + "/p", minisig)));
    service_.set_default("/p", Answer::reply(200, package));
  }
  std::vector<std::string> messages(Level level) const {
    std::vector<std::string> out;
    for (const auto& r : capture_.of(kTarget)) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  signing::ScratchDir dir_;
  // Initialized after dir_ by declaration order, so the scratch directory exists when the path is
  // formed.
  std::filesystem::path program_ = dir_.path() / "kestrova-agent";
  testing::FakeService service_;
  log::Capture capture_;
  VirtualClock clock_;
  Runtime runtime_;
  shell::HeadlessApp app_;
};

// The offer equals the running version, so check returns no update: the result is ok, nothing is
// logged and the package is never requested.
TEST_F(UpdateCheckTest, NoNewerVersionWritesNothing) {
  offer("1.2.16", "unused", "unused");
  ASSERT_TRUE(check_for_update(app_).ok());
  EXPECT_THAT(capture_.of(kTarget), IsEmpty());
  EXPECT_TRUE(service_.requests("/p").empty()) << "nothing to download";
  EXPECT_EQ(app_.restarts(), 0);
}

TEST_F(UpdateCheckTest, VerifiedUpdateReplacesTheProgramAndRestarts) {
  const std::string package = signing::program_package("version 1.2.17");
  offer("1.2.17", package, signing::sign(dir_.path(), package));
  // Ok here follows from the headless shell's restart reporting success, which it counts in
  // restarts.
  ASSERT_TRUE(check_for_update(app_).ok());
  EXPECT_EQ(signing::read_file(program_), package);
  EXPECT_EQ(app_.restarts(), 1);
  EXPECT_THAT(messages(Level::info),
              ElementsAre("Update available: 1.2.17", "Update installed, restarting"));
}

// The new program is in place, but this process runs on: the next start is the first to try it.
TEST_F(UpdateCheckTest, AFailedRestartIsAFailure) {
  const std::string package = signing::program_package("version 1.2.17");
  offer("1.2.17", package, signing::sign(dir_.path(), package));
  // The shell's restart reports this error, after the new program was already written.
  app_.fail_restarts("Exec format error");
  Status checked = check_for_update(app_);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "Failed to restart into the update: Exec format error");
  // The restart was attempted once and the new program stays in place.
  EXPECT_EQ(app_.restarts(), 1);
  EXPECT_EQ(signing::read_file(program_), package);
}

// Each case runs the task's first check; the next would come six hours later.
TEST_F(UpdateCheckTest, RefusedSignatureLeavesTheProgramAndWarns) {
  const std::string package = signing::program_package("version 1.2.17");
  struct Case {
    const char* name;
    std::string minisig, warning;
  } cases[] = {
      {"a signature of other bytes", signing::sign(dir_.path(), package + "tampered"),
       "Update check failed: The update's signature is not valid"},
      // A correctly signed older build, offered under a newer number.
      {"signed for another version",
       signing::sign(dir_.path(), package, {.trusted_comment = "kestrova-agent 1.2.15"}),
       "Update check failed: The update's signature is not for version 1.2.17: its trusted "
       "comment is \"kestrova-agent 1.2.15\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime and app per case keep each task's first check apart, while sharing the
    // fixture's updater.
    VirtualClock clock;
    Runtime runtime(clock);
    shell::HeadlessApp app(runtime);
    app.state().manage(app_.state().get<updater::Updater>());
    offer("1.2.17", package, c.minisig);
    capture_.clear();
    runtime.spawn([&app] { update_check_task(app); });
    // The task's first check is over once it sleeps towards the next one.
    ASSERT_TRUE(clock.wait_for_sleepers(1));

    auto warnings = messages(Level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith(c.warning));
    EXPECT_EQ(signing::read_file(program_), kOldProgram);
    EXPECT_EQ(app.restarts(), 0);
    // "Update available" is logged before the download, so it appears even when the signature is
    // then refused.
    EXPECT_THAT(messages(Level::info), ElementsAre("Update available: 1.2.17"));
    runtime.stop();
  }
}

// Root writes through permission bits; without CAP_DAC_OVERRIDE in this thread's effective set it
// is held to them like the agent's own user. Restored at the end of the scope.
class HeldToPermissionBits {
 public:
  HeldToPermissionBits() {
    // If capget fails, lowered_ stays false, and the destructor then restores nothing.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Both data words are copied, and only the effective bit is cleared: the permitted set still
    // holds it, so the restoring capset may raise it again.
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~HeldToPermissionBits() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  // Version 3 of the interface uses two data structs per call, and a pid of 0 means the calling
  // thread.
  __user_cap_header_struct header_{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

// Where the program's file cannot be replaced, the package is not worth its download.
TEST_F(UpdateCheckTest, UnwritableFolderFailsBeforeTheDownloadAndLeavesNothingBehind) {
  const std::string package = signing::program_package("version 1.2.17");
  offer("1.2.17", package, signing::sign(dir_.path(), package));
  const auto folder = dir_.path() / "read-only";
  std::filesystem::create_directory(folder);
  const auto program = folder / "kestrova-agent";
  signing::write_file(program, kOldProgram);
  ::chmod(program.c_str(), 0755);
  // This updater targets the program inside the folder that will be made read-only, and so has its
  // own registration on a new app.
  auto made =
      updater::Updater::create({.endpoints = {service_.base_url() + std::string(kManifestPath)},
                                .pubkey = deployment::kUpdatePubkey},
                               *context::SemVer::parse("1.2.16"), {.executable = program.string()});
  ASSERT_TRUE(made.ok()) << made.error();
  shell::HeadlessApp app(runtime_);
  app.state().manage(std::make_shared<updater::Updater>(std::move(*made)));

  ::chmod(folder.c_str(), 0555);
  Status checked = ok();
  {
    // The capability is lowered only around the access probe and the update check.
    HeldToPermissionBits held;
    // faccessat with AT_EACCESS checks with the effective ids and capabilities; if the folder is
    // still writable, the test is skipped, and the folder is made writable again first.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0 || errno != EACCES) {
      ::chmod(folder.c_str(), 0755);
      GTEST_SKIP() << "this process can write to a folder without write permission";
    }
    checked = check_for_update(app);
  }
  ::chmod(folder.c_str(), 0755);

  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "Failed to install the update: cannot write to the program's folder " +
                                 folder.string() + ": Permission denied");
  EXPECT_EQ(signing::read_file(program), kOldProgram);
  // The folder holds only the old program, so no temporary file was left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1)
      << "no temporary file beside the program";
  EXPECT_EQ(app.restarts(), 0);
  // The manifest was fetched once, and the package never, so the failure came before the download.
  EXPECT_EQ(service_.requests(std::string(kManifestPath)).size(), 1u);
  EXPECT_TRUE(service_.requests("/p").empty()) << "nothing downloaded";
}

// The same package would fail the same way, and each check would fetch it whole again: a version
// whose install or restart failed is left alone for the rest of the run, while a failed download
// is tried again and a newer version still installs.
TEST_F(UpdateCheckTest, AVersionThatFailedToInstallOrRestartIsNotFetchedAgain) {
  const std::string right = signing::program_package("version 1.2.17");
  struct Case {
    const char* name;
    std::string package;
    bool restart_fails, download_fails;
    std::string first_failure;
    bool fetched_again;
  } cases[] = {
      {"cannot start here", signing::with_missing_interpreter(right), false, false,
       "Failed to install the update: the new program does not start here: its program "
       "interpreter does not exist",
       false},
      {"restart fails", right, true, false, "Failed to restart into the update: Exec format error",
       false},
      {"download fails", right, false, true, "Failed to download the update: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program file is rewritten each case because the previous case's 1.2.18 install replaced
    // it.
    signing::write_file(program_, kOldProgram);
    service_.clear_requests();
    VirtualClock clock;
    Runtime runtime(clock);
    shell::HeadlessApp app(runtime);
    // A new app holds a new, empty list of failed versions, so each case's memory starts from
    // nothing.
    app.state().manage(app_.state().get<updater::Updater>());
    if (c.restart_fails) app.fail_restarts("Exec format error");
    offer("1.2.17", c.package, signing::sign(dir_.path(), c.package));
    // A dropped connection makes the download fail, which is not remembered, so the next check
    // fetches the package again.
    if (c.download_fails) service_.push("/p", Answer::dropped());
    capture_.clear();

    runtime.spawn([&app] { update_check_task(app); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Six hours is one full period, so the task's second check runs; waiting for the second
    // manifest request and then a sleeper means it has finished.
    clock.advance(std::chrono::hours(6));
    ASSERT_TRUE(service_.wait_for_requests(std::string(kManifestPath), 2));
    ASSERT_TRUE(clock.wait_for_sleepers(1));

    auto warnings = messages(Level::warn);
    ASSERT_FALSE(warnings.empty());
    EXPECT_THAT(warnings[0], StartsWith("Update check failed: " + c.first_failure));
    // Versions remembered as failed are not downloaded again, so the package is fetched once; a
    // failed download is fetched twice.
    EXPECT_EQ(service_.requests("/p").size(), c.fetched_again ? 2u : 1u);
    if (!c.fetched_again) {
      EXPECT_THAT(warnings,
                  ElementsAre(warnings[0],
                              "Update check failed: Update 1.2.17 is not fetched again "
                              "before the agent's next start: " +
                                  warnings[0].substr(sizeof "Update check failed: " - 1)));
      // A failed restart follows a completed install, so only the other remembered failure leaves
      // the old program in place.
      if (!c.restart_fails) EXPECT_EQ(signing::read_file(program_), kOldProgram);
    }

    // Another version is another package.
    const std::string newer = signing::program_package("version 1.2.18");
    offer("1.2.18", newer,
          signing::sign(dir_.path(), newer, {.trusted_comment = "kestrova-agent 1.2.18"}));
    app.fail_restarts("");
    // The third check offers 1.2.18, which is not in the failed list, so it installs even though
    // 1.2.17 is remembered.
    clock.advance(std::chrono::hours(6));
    ASSERT_TRUE(service_.wait_for_requests(std::string(kManifestPath), 3));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(signing::read_file(program_), newer);
    runtime.stop();
  }
}

TEST_F(UpdateCheckTest, ChecksAtOnceThenEverySixHours) {
  // Every manifest request gets a 503, so each check fails right away and logs one warning.
  service_.set_default(std::string(kManifestPath), Answer::reply(503, ""));
  runtime_.spawn([this] { update_check_task(app_); });
  ASSERT_TRUE(service_.wait_for_requests(std::string(kManifestPath), 1));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_THAT(messages(Level::warn),
              ElementsAre("Update check failed: Failed to fetch the update manifest: "
                          "503 Service Unavailable"));

  // One second short of six hours, the task is still asleep and no second request was made.
  clock_.advance(std::chrono::hours(6) - std::chrono::seconds(1));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(service_.requests(std::string(kManifestPath)).size(), 1u);

  // The last second completes the period, and the second check fetches the manifest again.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(service_.wait_for_requests(std::string(kManifestPath), 2));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(service_.requests(std::string(kManifestPath)).size(), 2u);
}

// A shell without the self-update facility and without a registered updater checks nothing and
// writes nothing (the setup step starts the check in every shell).
TEST(UpdateCheckWithoutFacility, DoesNothing) {
  VirtualClock clock;
  Runtime runtime(clock);
  shell::HeadlessApp app(runtime);
  log::Capture capture;
  // With no updater registered, the check returns ok at once and logs nothing.
  EXPECT_TRUE(check_for_update(app).ok());
  EXPECT_THAT(capture.of(kTarget), IsEmpty());
  runtime.stop();
}

}  // namespace
}  // namespace kestrova::lib
