/*
 * Implements self-update. It fetches a JSON manifest from HTTPS endpoints, checks a minisign
 * signature over the downloaded package with libsodium, and puts the package in place of the
 * program's file. Updater::check asks the endpoints in order and read_manifest decides whether the
 * offered version is newer. download first proves the target can be replaced, then fetches and
 * verifies the package and requires its trusted comment to name the offered version exactly,
 * yielding a VerifiedPackage. install checks the package's ELF header against the running program,
 * writes a temporary file beside the target, probes it and renames it into place. The libsodium
 * start and the running program's ELF kind are each computed once per process in function-local
 * statics.
 */
#include "updater/updater.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "net/service_client.h"
#include "updater/version_probe.h"

namespace kestrova::updater {
namespace {

// Log target passed to every debug message in this file.
constexpr std::string_view kTarget = "kestrova_agent_lib::updater";
// A manifest is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxManifest = 1 << 20;

// Runs sodium_init once per process through a function-local static, so parse_public_key and
// verify can both call this first. The result stays cached, so a failed start keeps failing.
// sodium_init returns 0 or 1 on success and -1 on failure, hence the test for a negative value.
Status start_sodium() {
  static const int started = sodium_init();
  if (started < 0) return error("libsodium cannot start");
  return ok();
}

// Exactly `size` bytes from standard Base64, or nothing.
std::optional<std::string> from_base64(std::string_view text, std::size_t max_size) {
  // Decodes into a buffer of `max_size` bytes, which caps the output: a longer decoded text makes
  // sodium_base642bin fail. `end` must reach the text's end, so any trailing character that is not
  // Base64 makes the whole text invalid. Fewer bytes than `max_size` are returned as they are, so
  // callers that need an exact length compare the size themselves.
  std::string out(max_size, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The lines of a minisign file, without their line ends; a last empty line is dropped.
std::vector<std::string_view> lines(std::string_view text) {
  // Splits at '\n' and trims one '\r', so CRLF files read the same. "a\r\nb\n" gives {"a", "b"}:
  // after the last newline the text is empty, so no empty last line is added. "a\n\nb" keeps its
  // empty middle line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == text.npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A non-empty run of ASCII digits; an empty identifier is not numeric and compares as text.
bool is_numeric(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789") == id.npos;
}

// Orders semantic-version identifiers. Two numeric ones compare by value, a numeric one ranks
// below any alphanumeric one, and two alphanumeric ones compare by bytes. Example: "2" vs "11" are
// both numeric with lengths 1 < 2, so less; "1" vs "beta" is less because only the first is
// numeric.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool na = is_numeric(a), nb = is_numeric(b);
  if (na && nb) {
    // Numeric identifiers carry no leading zeros, so the longer one is the larger number, and
    // numbers of any size compare without overflow.
    if (auto c = a.size() <=> b.size(); c != 0) return c;
    // With equal lengths, byte order of the digits is numeric order: "19" < "21".
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Walks both texts one dot-separated identifier at a time and returns at the first identifier that
// differs. Example: "alpha" vs "alpha.1" compares "alpha" as equal; then `a` has no dot left and
// `b` has one, so false <=> true gives less.
std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  // A release ranks above its pre-releases.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  while (true) {
    auto da = a.find('.'), db = b.find('.');
    if (auto c = compare_identifier(a.substr(0, da), b.substr(0, db)); c != 0) return c;
    // Once either side runs out of dots, the side still holding one has more identifiers and ranks
    // higher; if both run out, they are equal.
    if (da == a.npos || db == b.npos) return (da != a.npos) <=> (db != b.npos);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// Reads errno when called, so it must run before any other call that could change errno.
std::string errno_text() { return std::strerror(errno); }

// The running program's file; after a replace the kernel names the old one "... (deleted)".
Result<std::string> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return error("cannot find the running program's file: " + ec.message());
  std::string text = path.string();
  // With this suffix the link no longer names the file the program runs from, so no path is
  // returned.
  if (text.ends_with(" (deleted)")) return error("the running program's file was replaced");
  return text;
}

// What decides whether the kernel runs an ELF file here.
struct ElfKind {
  // The EI_CLASS byte: 32- or 64-bit.
  unsigned char elf_class = 0;
  // The EI_DATA byte: little- or big-endian.
  unsigned char byte_order = 0;
  // e_type, decoded in the file's own byte order; runs_here accepts only executables and shared
  // objects.
  std::uint16_t type = 0;
  // e_machine, decoded the same way; runs_here requires it, the class and the byte order to equal
  // the running program's.
  std::uint16_t machine = 0;
};

// Absent unless `bytes` begin with a whole ELF file header.
std::optional<ElfKind> read_elf_header(std::string_view bytes) {
  // EI_NIDENT bytes cover the identification block, so the magic, class, data and version bytes
  // can be read before the full header size is known.
  if (bytes.size() < EI_NIDENT || !bytes.starts_with(ELFMAG)) return std::nullopt;
  ElfKind kind{.elf_class = static_cast<unsigned char>(bytes[EI_CLASS]),
               .byte_order = static_cast<unsigned char>(bytes[EI_DATA])};
  // The class picks the full header size to demand; an unknown class gives 0 and is rejected just
  // below.
  std::size_t header_size = kind.elf_class == ELFCLASS64   ? sizeof(Elf64_Ehdr)
                            : kind.elf_class == ELFCLASS32 ? sizeof(Elf32_Ehdr)
                                                           : 0;
  bool known_order = kind.byte_order == ELFDATA2LSB || kind.byte_order == ELFDATA2MSB;
  if (header_size == 0 || bytes.size() < header_size || !known_order ||
      bytes[EI_VERSION] != EV_CURRENT)
    return std::nullopt;
  // e_type and e_machine sit at the same offsets in both classes.
  static_assert(offsetof(Elf32_Ehdr, e_type) == offsetof(Elf64_Ehdr, e_type));
  static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));
  // Reads a 16-bit field in the file's byte order, not the host's: the bytes 0x02 0x00 give 2 in a
  // little-endian file and 512 in a big-endian one.
  auto half = [&](std::size_t at) {
    unsigned first = static_cast<unsigned char>(bytes[at]);
    unsigned second = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<std::uint16_t>(kind.byte_order == ELFDATA2LSB ? first | second << 8
                                                                     : first << 8 | second);
  };
  // The Elf64 offsets serve both classes, as the static_asserts above check.
  kind.type = half(offsetof(Elf64_Ehdr, e_type));
  kind.machine = half(offsetof(Elf64_Ehdr, e_machine));
  return kind;
}

// The running program's kind, read once: /proc/self/exe opens the running image even after its
// file was replaced.
Result<ElfKind> own_elf_kind() {
  // The lambda runs once, and its result, an error included, is kept for the life of the process,
  // so a failed read is never retried.
  static const Result<ElfKind> own = []() -> Result<ElfKind> {
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error("cannot read the running program: " + errno_text());
    // Room for the larger, 64-bit header; a 32-bit header is shorter and fits too.
    char header[sizeof(Elf64_Ehdr)];
    ssize_t n = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    // A failed pread (n < 0) becomes an empty view, which read_elf_header rejects like a short
    // read.
    auto kind = read_elf_header(std::string_view(header, n > 0 ? n : 0));
    if (!kind) return error("the running program is not an ELF program");
    return *kind;
  }();
  return own;
}

// Prints the raw numeric codes of the class, byte order and machine.
std::string describe(const ElfKind& kind) {
  return fmt::format("ELF class {}, byte order {}, machine {}", kind.elf_class, kind.byte_order,
                     kind.machine);
}

// A signed package of the wrong kind (an archive, a build for another architecture) would leave a
// program that cannot start, and the restart would fail with it in place.
Status runs_here(std::string_view package) {
  // The order of the checks decides the message. A non-ELF package fails first. Next comes a
  // class, byte order or machine unlike the running program's. Last comes a type other than an
  // executable or shared object, so a relocatable object for this machine passes the machine test
  // and fails on its type.
  auto kind = read_elf_header(package);
  if (!kind) return error("the package is not a program");
  auto own = own_elf_kind();
  if (!own) return std::move(own).take_error();
  if (kind->elf_class != own->elf_class || kind->byte_order != own->byte_order ||
      kind->machine != own->machine)
    return error(fmt::format("the package is a program for another machine ({}; this one runs {})",
                             describe(*kind), describe(*own)));
  if (kind->type != ET_EXEC && kind->type != ET_DYN) return error("the package is not a program");
  return ok();
}

// An install killed midway leaves its temporary file behind, the package's full size, and the
// next one picks a new name: the files of `prefix` and mkstemp's six characters go before it.
void remove_stale_temporaries(const std::filesystem::path& dir, std::string_view prefix) {
  // The length of the XXXXXX part that mkostemp fills in within create_beside.
  constexpr std::size_t kRandomPart = 6;
  std::error_code ec;
  // An iteration error ends the scan quietly, since clearing old files is best effort and never
  // fails the caller.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Accepts only the prefix plus exactly six letters or digits. With prefix
    // ".kestrova-agent.update-", the name "….update-a1B2c3" matches; a name one character shorter
    // or longer, or one with a '.' in that part, does not.
    if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix) ||
        !std::all_of(name.begin() + prefix.size(), name.end(),
                     [](unsigned char c) { return std::isalnum(c); }))
      continue;
    std::error_code type_ec;
    // is_regular_file follows symbolic links, so a link to a regular file passes that test;
    // is_symlink then excludes such links. Directories fail the first test.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    // ENOENT means the file is already gone; any other failure is only logged and the scan goes
    // on.
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT)
      log::debug(kTarget, "Cannot remove {}: {}", it->path().string(), errno_text());
  }
}

// A new file beside the program, for its next version: in the same folder, so that the rename
// over the program stays on one file system and is atomic. Returns its descriptor and name.
Result<std::pair<UniqueFd, std::string>> create_beside(const std::filesystem::path& target) {
  // For /opt/k/kestrova-agent the prefix is ".kestrova-agent.update-", and the new file becomes
  // /opt/k/.kestrova-agent.update- followed by six characters that mkostemp chooses.
  const std::string prefix = "." + target.filename().string() + ".update-";
  // Clears leftovers of killed installs before each new file, so they do not pile up across
  // attempts.
  remove_stale_temporaries(target.parent_path(), prefix);
  std::string temp = target.parent_path() / (prefix + "XXXXXX");
  // mkostemp rewrites the XXXXXX in `temp` in place and creates the file exclusively, so it never
  // opens an existing file; the rewritten text is the name returned.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd)
    return error(fmt::format("cannot write to the program's folder {}: {}",
                             target.parent_path().string(), errno_text()));
  return std::pair{std::move(fd), std::move(temp)};
}

// Whether an install could put a new file in the program's place: the folder takes a new file
// (it is writable, on a file system mounted for writing) and the program's file is not marked to
// stay as it is.
Status replaceable(const std::filesystem::path& target) {
  struct stat st;
  // stat follows a symbolic link, so a target that is a link is judged by the file it points to.
  if (::stat(target.c_str(), &st) != 0) return error(target.string() + ": " + errno_text());
  if (!S_ISREG(st.st_mode)) return error(target.string() + " is not a file");
  int flags = 0;
  // A file system without these flags cannot set them either.
  if (UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      !fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    // An open or ioctl failure counts as no flags set.
    flags = 0;
  }
  // The kernel refuses a rename over a file with either flag, so the install could never put its
  // file there.
  if (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))
    return error(target.string() + " is marked immutable or append-only");
  // Creating and removing a real temporary file proves the folder takes new files, which covers
  // permissions and read-only mounts in one test. It also clears stale temporaries along the way.
  auto trial = create_beside(target);
  if (!trial) return std::move(trial).take_error();
  // The descriptor is closed before the name is removed. An unlink failure is ignored, since the
  // next create_beside removes names of this pattern.
  trial->first.reset();
  ::unlink(trial->second.c_str());
  return ok();
}

// Loops because write may store fewer bytes than asked. An interrupted call (EINTR) is retried;
// any other error returns errno's text.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error(errno_text());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

std::strong_ordering compare(const context::SemVer& a, const context::SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre_release(a.pre_release, b.pre_release);
}

// The setting is Base64 of the whole minisign .pub file, so decoding needs no more room than the
// text's own length. The file's second line is Base64 of 42 bytes: the "Ed" algorithm tag, an
// 8-byte key id at offset 2, and the 32-byte Ed25519 key at offset 10.
Result<PublicKey> parse_public_key(std::string_view base64_file) {
  if (auto started = start_sodium(); !started) return std::move(started).take_error();
  auto bad = [](std::string why) { return error("invalid update public key: " + why); };
  auto file = from_base64(base64_file, base64_file.size());
  if (!file) return bad("not Base64");
  auto l = lines(*file);
  // Exactly two lines: an untrusted comment, checked only by its start, and the key line.
  if (l.size() != 2 || !l[0].starts_with("untrusted comment:"))
    return bad("not a minisign public-key file");
  auto raw = from_base64(l[1], 42);
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return bad("not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// A .minisig text has four lines: an untrusted comment; the signature, 74 bytes in Base64 (a
// 2-byte algorithm tag, an 8-byte key id, a 64-byte signature); the trusted comment; and its
// 64-byte global signature. The checks run cheapest first: format, algorithm and key id, then the
// two Ed25519 verifications.
Result<std::string> verify(std::string_view data, std::string_view minisig, const PublicKey& key) {
  if (auto started = start_sodium(); !started) return std::move(started).take_error();
  auto l = lines(minisig);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (l.size() != 4 || !l[0].starts_with("untrusted comment:") || !l[2].starts_with(kTrusted))
    return error("the signature is not a minisign signature file");
  auto sig = from_base64(l[1], 74);
  auto global = from_base64(l[3], 64);
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return error("the signature is not a minisign signature file");

  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return error("the signature's algorithm is not supported");
  // A key id that differs is refused before any cryptography. A signature relabelled with this
  // key's id still fails the Ed25519 check below.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
    return error("the signature was made with another key");
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  // "ED" signs the BLAKE2b-512 hash of the file, "Ed" the file itself.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long message_len = data.size();
  // For "ED", the message verified becomes the 64-byte BLAKE2b hash of the data
  // (crypto_generichash_BYTES_MAX) instead of the data itself.
  if (algorithm == "ED") {
    crypto_generichash(hash.data(), hash.size(), message, message_len, nullptr, 0);
    message = hash.data();
    message_len = hash.size();
  }
  if (crypto_sign_verify_detached(signature, message, message_len, key.key.data()) != 0)
    return error("the signature does not match the file");

  // The trusted comment is bound to this signature by the global one.
  std::string_view comment = l[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the trusted comment text.
  // Changing the comment, or pairing it with the signature of another file, therefore fails here.
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return error("the signature's trusted comment does not match");
  // Returned only after both verifications pass; download then compares it with trusted_comment.
  return std::string(comment);
}

// Must equal the text given to minisign -t byte for byte, since download compares the whole
// string.
std::string trusted_comment(const context::SemVer& version) {
  return "kestrova-agent " + version.to_string();
}

// The version and pub_date are checked before anything about packages. A manifest offering nothing
// newer is therefore accepted as "no update" even without a "platforms" object or an entry for
// this platform.
Result<std::optional<Update>> read_manifest(std::string_view body, const context::SemVer& current) {
  auto bad = [](std::string why) { return error("invalid update manifest: " + why); };
  auto parsed = json::parse(body);
  if (!parsed) return bad(parsed.error());
  if (!parsed->is_object()) return bad("not a JSON object");

  json::RecordReader manifest(*parsed, {"version", "notes", "pub_date", "platforms"}, 4);
  std::string version_text = manifest.text("version");
  std::string notes = manifest.text_or("notes", "");
  std::string pub_date = manifest.text_or("pub_date", "");
  const json::Value* platforms = manifest.find("platforms");
  // Errors from the field reads above are reported together here, through the reader's status.
  if (!manifest.ok()) return bad(manifest.status().error());
  auto version = context::SemVer::parse(version_text);
  if (!version) return bad(version.error());
  if (!pub_date.empty() && !time::parse_rfc3339(pub_date))
    return bad("\"pub_date\" is not an RFC 3339 time");
  // `<= 0` covers equal, older, and build-metadata-only differences. With current 1.2.16, both
  // "1.2.16+rebuild" and "1.2.16-rc.9" are not newer.
  if (compare(*version, current) <= 0) return std::optional<Update>();

  if (!platforms || !platforms->is_object()) return bad("no \"platforms\" object");
  auto entry = platforms->find(kPlatform);
  if (entry == platforms->end()) return bad(fmt::format("no package for {}", kPlatform));
  if (!entry->is_object()) return bad(fmt::format("the {} entry is not an object", kPlatform));
  json::RecordReader package(*entry, {"url", "signature"}, 2);
  std::string url = package.text("url");
  std::string signature = package.text("signature");
  if (!package.ok()) return bad(package.status().error());
  // Only HTTPS package addresses are accepted, the same rule Updater::create applies to endpoints.
  if (!url.starts_with("https://")) return bad("the package address is not HTTPS");
  // The manifest carries the .minisig file in Base64. The decoded text is kept and only parsed by
  // verify, so any valid Base64 passes here.
  auto minisig = from_base64(signature, signature.size());
  if (!minisig) return bad("the signature is not Base64");

  return std::optional<Update>(Update{.version = std::move(*version),
                                      .notes = std::move(notes),
                                      .pub_date = std::move(pub_date),
                                      .url = std::move(url),
                                      .signature = std::move(*minisig)});
}

Result<Updater> Updater::create(const context::UpdaterSettings& settings, context::SemVer current,
                                Options options) {
  // Refuses settings that could never work: the endpoint list must be non-empty, every endpoint
  // must be HTTPS, and the key must parse. The parsed key is stored so later calls need not parse
  // it again.
  if (settings.endpoints.empty()) return error("no update endpoint is configured");
  for (const auto& endpoint : settings.endpoints) {
    if (!endpoint.starts_with("https://"))
      return error(fmt::format("the update endpoint {} is not HTTPS", log::quoted(endpoint)));
  }
  auto key = parse_public_key(settings.pubkey);
  if (!key) return std::move(key).take_error();
  return Updater(settings.endpoints, *key, std::move(current), std::move(options));
}

// Tries the endpoints in order. A transport failure or a non-success status moves on to the next,
// but the first success returns read_manifest's result, an invalid manifest included, without
// asking later endpoints. When all fail, the last failure is returned; create guarantees at least
// one endpoint, so `failure` is then never empty.
Result<std::optional<Update>> Updater::check() const {
  std::string failure;
  for (const auto& endpoint : endpoints_) {
    // The manifest body is capped at kMaxManifest bytes.
    auto answer =
        net::fetch(endpoint, {.timeout = options_.manifest_timeout, .max_body = kMaxManifest});
    if (!answer) {
      failure = "Failed to fetch the update manifest: " + answer.error();
    } else if (!answer->success()) {
      failure = "Failed to fetch the update manifest: " + net::status_text(answer->status);
    } else {
      return read_manifest(answer->body, current_);
    }
    log::debug(kTarget, "{} ({})", failure, endpoint);
  }
  return error(failure);
}

Result<std::string> Updater::target() const {
  // A configured path comes first, so an install can replace a file other than the running
  // program's.
  if (!options_.executable.empty()) return options_.executable;
  return own_executable();
}

Result<VerifiedPackage> Updater::download(const Update& update) const {
  // The target is checked before the transfer, so a file that cannot be replaced costs no
  // download.
  auto target = this->target();
  if (!target) return error("Failed to install the update: " + target.error());
  if (auto can = replaceable(*target); !can)
    return error("Failed to install the update: " + can.error());

  auto answer = net::fetch(update.url, {.timeout = options_.package_timeout,
                                        .low_speed = options_.package_stall,
                                        .max_body = options_.max_package});
  if (!answer) return error("Failed to download the update: " + answer.error());
  if (!answer->success())
    return error("Failed to download the update: " + net::status_text(answer->status));
  // verify checks the bytes against the manifest's signature and the configured key; the version
  // check follows.
  auto comment = verify(answer->body, update.signature, key_);
  if (!comment) return error("The update's signature is not valid: " + comment.error());
  // Compared whole: "kestrova-agent 1.2.17-rc.1" or "kestrova-agent 1.2.17 " is another version.
  if (std::string expected = trusted_comment(update.version); *comment != expected)
    return error(fmt::format(
        "The update's signature is not for version {}: its trusted comment is {}, not {}",
        update.version.to_string(), log::quoted(*comment), log::quoted(expected)));
  // The only place a VerifiedPackage is built, which ties the bytes to the version their signature
  // names.
  return VerifiedPackage(std::move(answer->body), update.version);
}

Status Updater::install(const VerifiedPackage& package) const {
  auto failed = [](std::string why) { return error("Failed to install the update: " + why); };
  // The header check runs before any file is written, so a package for another machine leaves
  // nothing behind.
  if (auto runs = runs_here(package.bytes()); !runs) return failed(runs.error());

  auto target = this->target();
  if (!target) return failed(target.error());
  struct stat st;
  // The target's mode is read so the new file gets the same permission bits, setuid, setgid and
  // sticky included (07777). mkostemp creates files readable and writable by the owner alone.
  if (::stat(target->c_str(), &st) != 0) return failed(*target + ": " + errno_text());
  auto temp = create_beside(*target);
  if (!temp) return failed(temp.error());
  auto [fd, temp_path] = std::move(*temp);

  // Each step runs only if the ones before succeeded, and the first error is kept. close is always
  // attempted, and its error counts only when nothing failed before it.
  Status written = write_all(fd.get(), package.bytes());
  if (written && ::fchmod(fd.get(), st.st_mode & 07777) != 0) written = error(errno_text());
  if (written && ::fsync(fd.get()) != 0) written = error(errno_text());
  if (fd.close() != 0 && written) written = error(errno_text());
  if (!written) {
    ::unlink(temp_path.c_str());
    return failed(*target + ": " + written.error());
  }
  // A package whose loader or libraries this system lacks passes every check above; only starting
  // it tells, and once it stands in the program's place no later start would run.
  const std::string expected = package.version().to_string();
  // The probe starts the written temporary file, which must answer with exactly the version the
  // signature named; a build of 1.2.15 signed as 1.2.17 is refused here.
  auto answer = probe_version(temp_path, options_.probe_timeout);
  // On either failure the temporary file is removed before returning, so a refused package leaves
  // the folder as it was.
  if (!answer || *answer != expected) {
    ::unlink(temp_path.c_str());
    if (!answer) return failed("the new program does not start here: " + answer.error());
    return failed(fmt::format("the new program says it is version {}, not {}",
                              log::quoted(text::cut(*answer, 100)), expected));
  }
  // A rename within one folder replaces the target in one step: opening the path gives either the
  // old file or the new one, never a partial file.
  if (::rename(temp_path.c_str(), target->c_str()) != 0) {
    // errno is read before unlink can overwrite it.
    std::string why = errno_text();
    ::unlink(temp_path.c_str());
    return failed(*target + ": " + why);
  }
  // The rename itself reaches the disk with the directory.
  std::string dir = std::filesystem::path(*target).parent_path().string();
  // Syncing the folder is best effort: a failure to open or sync it does not fail an install whose
  // rename already succeeded.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

}  // namespace kestrova::updater
