/*
 * Turns a command line into a unified kernel image on disk. run_uki parses the arguments, arranges
 * for temporaries to go when a signal comes, and calls make_uki, which checks and opens the
 * inputs, builds an initramfs image when none is given, and has the layout computed and written.
 * The kernel and the initrd are described by descriptor and copied only when the image is written,
 * so the OpenFile objects holding them must outlive the section list. The image grows in a
 * temporary file beside the target and takes the target's name as the last step.
 */
#include "uki/uki_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "cli/build_config.h"
#include "driver/build_time.h"
#include "driver/driver.h"
#include "support/files.h"
#include "support/removed_on_signal.h"
#include "formats/text.h"
#include "uki/sbsign.h"
#include "uki/uki_inputs.h"
#include "uki/uki_writer.h"

namespace tovrel {
namespace fs = std::filesystem;

namespace {

// An open file, closed when it goes.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  // The source is left with -1, so its destructor closes nothing; otherwise the descriptor would
  // be closed twice.
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    // The descriptor held before goes to `other` and is closed when that object is destroyed.
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A directory made for one run (mkdtemp: 0700, so only root enters it), removed with everything
// in it when it goes, or when a signal ends the run.
class TempDirectory {
 public:
  static Result<std::unique_ptr<TempDirectory>> make() {
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so `pattern` holds the
    // directory's real name after the call.
    std::string pattern = (fs::path(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") / "tovrel-uki.XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) return fail_os("failed to make a temporary directory", errno);
    // The constructor is private, which rules out make_unique here.
    return std::unique_ptr<TempDirectory>(new TempDirectory(pattern));
  }
  ~TempDirectory() {
    std::error_code ignored;
    // With an error_code, remove_all reports a file system error there instead of throwing it out
    // of the destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempDirectory(fs::path path) : path_(std::move(path)), removed_(path_, RemovedOnSignal::Kind::kDirectory) {}
  // Must stay declared before `removed_`, which is initialized from it; members are initialized in
  // the order of declaration. In the same way `removed_` is destroyed only after the destructor's
  // body has deleted the tree.
  fs::path path_;
  RemovedOnSignal removed_;
};

// No EFI stub is near this; a larger file is not read.
constexpr uint64_t kMaxStubSize = 16 << 20;

// A regular file opened for reading, with its size.
Result<std::pair<OpenFile, uint64_t>> open_input(const fs::path& path) {
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(Error::os(errno));
  struct stat st{};
  // The type and size are asked of the open descriptor, so they belong to the file that will be
  // read even if the path is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) return fail(Error::os(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size == 0) return fail("the file is empty");
  return std::pair{std::move(file), static_cast<uint64_t>(st.st_size)};
}

// Describes a file as a section without reading it: `bytes` stays empty, and `fd` with `file_size`
// leads write_uki to the data. `keep` takes over the descriptor while the section only borrows it,
// so `keep` has to live until the image is written.
Result<SectionContent> file_section(std::string name, std::string what, const fs::path& path, OpenFile& keep) {
  auto opened = open_input(path);
  if (!opened) return fail(std::move(opened.error()).context("failed to read " + what));
  keep = std::move(opened->first);
  return SectionContent{.name = std::move(name), .what = std::move(what), .bytes = {}, .fd = keep.get(), .file_size = opened->second};
}

Result<std::string> cmdline_of(const UkiCli& cli, const HostRoot& host) {
  if (cli.cmdline) return normalize_cmdline(*cli.cmdline);
  if (cli.cmdline_file) {
    auto text = read_whole_file(*cli.cmdline_file);
    if (!text) return fail(std::move(text.error()).context("failed to read " + shown(*cli.cmdline_file)));
    return normalize_cmdline(*text);
  }
  return default_cmdline(host);
}

// Unlike the command line, the text is embedded byte for byte, line breaks included.
Result<std::string> os_release_of(const UkiCli& cli, const HostRoot& host) {
  if (!cli.os_release) return default_os_release(host);
  auto text = read_whole_file(*cli.os_release);
  if (!text) return fail(std::move(text.error()).context("failed to read " + shown(*cli.os_release)));
  return text;
}

// A file given on the command line is readable before anything is built for it.
Result<void> check_readable(const fs::path& path, const std::string& what) {
  // The content is read and dropped, so a failure while reading shows up here too, not just a
  // refused open.
  if (auto r = read_whole_file(path); !r) return fail(std::move(r.error()).context("failed to read " + what));
  return {};
}

// Builds the kernel's image as `tovrel KVER` would, in `directory`; returns its path.
Result<fs::path> build_initrd(const UkiCli& cli, const HostRoot& host, const BuildEnvironment& env,
                              std::ostream& diagnostics, const fs::path& directory) {
  Cli build;
  // Only the version is carried over; every other setting keeps the default of Cli, so the options
  // of tovrel-uki do not shape the image built here.
  build.kernel_version = cli.kernel_version;
  auto config = make_build_config(std::move(build), host, env);
  if (!config) return fail(std::move(config.error()));
  auto mtime = build_timestamp(env.source_date_epoch);
  if (!mtime) return fail(std::move(mtime.error()));
  auto image = build_image(*config, *mtime, diagnostics, directory);
  if (!image) return fail(std::move(image.error()));
  return fs::path(*image);
}

Result<std::string> read_stub(const fs::path& path) {
  auto opened = open_input(path);
  if (!opened) return fail(std::move(opened.error()));
  // Tested before reading, so an oversized file costs no memory. Exactly 16 << 20 = 16777216 bytes
  // still pass.
  if (opened->second > kMaxStubSize) return fail("it is larger than 16 MiB, which no EFI stub is");
  return read_to_end(opened->first.get());
}

// The image holds the initrd and the kernel whole, so it is no more readable than they are.
bool readable_by_all(int fd) {
  struct stat st{};
  // A failed fstat counts as not readable by all, so in doubt the output becomes private.
  return ::fstat(fd, &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

// Whether `path` still names the file open as `fd`, and not something put in its place.
bool still_names(const fs::path& path, int fd) {
  struct stat mine{}, there{};
  // lstat does not follow a link, so a symbolic link put at `path` is compared by its own inode
  // and does not match, even when it leads to the open file. The device is compared as well
  // because inode numbers repeat from one file system to the next.
  return ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
         mine.st_ino == there.st_ino;
}

}  // namespace

// Binds the options to plain strings and moves them into `cli` only after parsing. An optional is
// therefore set because its option was given, not because its text is non-empty, and make_uki can
// tell a chosen value from a default.
std::expected<UkiCli, CliExit> parse_uki_cli(const std::vector<std::string>& args, std::ostream& out,
                                             std::ostream& err) {
  CLI::App app(
      "Makes a unified kernel image: one EFI executable holding the EFI stub, os-release, the kernel command line, "
      "an initramfs image and the kernel, signed for Secure Boot on request",
      "tovrel-uki");
  UkiCli cli;
  std::string output, kernel, initrd, cmdline, cmdline_file, os_release, stub, sign_key, sign_cert;
  app.add_option("kver", cli.kernel_version, "Kernel version")->required();
  app.add_option("output", output, "The file to write")->required();
  auto* kernel_option = app.add_option("--kernel", kernel, "The kernel (default /boot/vmlinuz-KVER)")->type_name("FILE");
  auto* initrd_option =
      app.add_option("--initrd", initrd, "The initramfs image (default: a new one, as 'tovrel KVER' makes it)")
          ->type_name("FILE");
  auto* cmdline_option =
      app.add_option("--cmdline", cmdline, "The kernel command line (default /etc/kernel/cmdline, else /proc/cmdline)")
          ->type_name("TEXT");
  auto* cmdline_file_option =
      app.add_option("--cmdline-file", cmdline_file, "Read the kernel command line from FILE")->type_name("FILE");
  cmdline_option->excludes(cmdline_file_option);
  auto* os_release_option =
      app.add_option("--os-release", os_release, "The os-release file (default /etc/os-release, else /usr/lib/os-release)")
          ->type_name("FILE");
  auto* stub_option =
      app.add_option("--stub", stub, "The EFI stub (default " + std::string(kDefaultStubPath) + ")")->type_name("FILE");
  auto* key_option = app.add_option("--sign-key", sign_key, "Sign with this private key (PEM), using sbsign")
                         ->type_name("KEY");
  auto* cert_option = app.add_option("--sign-cert", sign_cert, "The certificate (PEM) of the signing key")
                          ->type_name("CERT");
  // Each needs the other, so one alone is a usage error. make_uki relies on this: it tests only
  // sign_key before it dereferences sign_cert.
  key_option->needs(cert_option);
  cert_option->needs(key_option);

  // A value here means the run ends now, after help or a usage error, and carries the exit status.
  if (auto exit = parse_arguments(app, args, out, err, "tovrel-uki [OPTIONS] kver output")) return std::unexpected(*exit);
  cli.output = output;
  const auto take = [](CLI::Option* option, const std::string& value, std::optional<fs::path>& into) {
    if (option->count() > 0) into = fs::path(value);
  };
  take(kernel_option, kernel, cli.kernel);
  take(initrd_option, initrd, cli.initrd);
  take(cmdline_file_option, cmdline_file, cli.cmdline_file);
  take(os_release_option, os_release, cli.os_release);
  take(stub_option, stub, cli.stub);
  take(key_option, sign_key, cli.sign_key);
  take(cert_option, sign_cert, cli.sign_cert);
  // This one is text rather than a path, so `take` does not fit it.
  if (cmdline_option->count() > 0) cli.cmdline = cmdline;
  return cli;
}

Result<void> make_uki(const UkiCli& cli, const HostRoot& host, const BuildEnvironment& env, std::ostream& diagnostics) {
  // Everything that can be checked cheaply is, before an initramfs image is built.
  if (auto r = check_kernel_version(cli.kernel_version); !r) return r;
  // Also serves as the flag for signing further down: once the checks below have passed, it is set
  // exactly when --sign-key was given.
  std::optional<fs::path> signer;
  if (cli.sign_key) {
    signer = find_sbsign();
    if (!signer) return fail("cannot sign: sbsign is not on the search path (Debian's sbsigntool has it)");
    if (auto r = check_readable(*cli.sign_key, "the signing key " + shown(*cli.sign_key)); !r) return r;
    if (auto r = check_readable(*cli.sign_cert, "the certificate " + shown(*cli.sign_cert)); !r) return r;
  }

  // A path from the command line is used as it stands, while the default is looked up below the
  // host root. Messages show the default without that root.
  const fs::path stub_path = cli.stub ? *cli.stub : host.resolve(kDefaultStubPath);
  const std::string stub_name = "the EFI stub " + shown(cli.stub ? *cli.stub : fs::path(kDefaultStubPath));
  auto stub = read_stub(stub_path);
  if (!stub) {
    return fail(std::move(stub.error())
                    .context("failed to read " + stub_name + (cli.stub ? "" : " (Debian's systemd-boot-efi has it)")));
  }
  // The parsed headers are thrown away, since lay_out_uki takes the stub's bytes. The call is here
  // so that a bad stub fails before the slow initramfs build.
  if (auto headers = parse_pe_headers(*stub); !headers) {
    return fail(std::move(headers.error()).context(stub_name + " is not a PE file"));
  }

  const fs::path kernel_host = "/boot/vmlinuz-" + cli.kernel_version;
  // Declared at function level because the sections borrow these descriptors until write_uki has
  // finished.
  OpenFile kernel_file, initrd_file;
  auto kernel = file_section(".linux", "the kernel " + shown(cli.kernel ? *cli.kernel : kernel_host),
                             cli.kernel ? *cli.kernel : host.resolve(kernel_host), kernel_file);
  if (!kernel) return fail(std::move(kernel.error()));
  auto cmdline = cmdline_of(cli, host);
  if (!cmdline) return fail(std::move(cmdline.error()));
  auto os_release = os_release_of(cli, host);
  if (!os_release) return fail(std::move(os_release.error()));

  // The run's own directory: for the initramfs image it builds, and the unsigned image that
  // sbsign reads.
  std::unique_ptr<TempDirectory> scratch;
  // With --initrd and no signing, `scratch` stays null. The two places that dereference it, the
  // build below and the unsigned image, lie on the branches for which it was made.
  if (!cli.initrd || signer) {
    auto made = TempDirectory::make();
    if (!made) return fail(std::move(made.error()));
    scratch = std::move(*made);
  }
  fs::path initrd_path;
  std::string initrd_what;
  if (cli.initrd) {
    initrd_path = *cli.initrd;
    initrd_what = "the initrd " + shown(*cli.initrd);
  } else {
    auto built = build_initrd(cli, host, env, diagnostics, scratch->path());
    if (!built) return fail(std::move(built.error()).context("failed to build the initramfs image"));
    initrd_path = *built;
    initrd_what = "the new initramfs image";
  }
  auto initrd = file_section(".initrd", initrd_what, initrd_path, initrd_file);
  if (!initrd) return fail(std::move(initrd.error()));

  // The stub finds each part by its section's name; empty parts are left out.
  std::vector<SectionContent> sections;
  // The order of these calls is the order of the sections in the file and in memory: .osrel,
  // .cmdline, .initrd, .linux.
  if (!os_release->empty()) sections.push_back({.name = ".osrel", .what = "os-release", .bytes = *os_release});
  if (!cmdline->empty()) sections.push_back({.name = ".cmdline", .what = "the command line", .bytes = *cmdline});
  sections.push_back(std::move(*initrd));
  sections.push_back(std::move(*kernel));  // last: the kernel may use the memory after its image
  // Only computes the headers and positions; nothing has been written to disk for the output yet.
  auto layout = lay_out_uki(*stub, sections);
  if (!layout) return fail(std::move(layout.error()).context(stub_name + " cannot take the new sections"));

  const std::string output_name = shown(cli.output);
  // One private input is enough: a kernel of mode 0644 with an initrd of mode 0600 gives an output
  // of mode 0600.
  const bool private_image = !readable_by_all(kernel_file.get()) || !readable_by_all(initrd_file.get());
  // The temporary file beside OUTPUT is created anew (never through a link put at its name) and
  // kept open: everything is written through that descriptor, sbsign's output included.
  auto temp = create_temporary_beside(cli.output);
  if (!temp) return fail(std::move(temp.error()).context("failed to create " + output_name));
  const OpenFile out(temp->first);
  const fs::path temp_path = temp->second;
  const RemovedOnSignal removed(temp_path);
  // The steps run in a lambda so that each early return lands in `result` and passes through the
  // cleanup after it.
  auto result = [&]() -> Result<void> {
    // The mode is narrowed before the first byte is written, so the data is not put into a file
    // with wider permissions.
    if (private_image && ::fchmod(out.get(), 0600) != 0) return fail_os("failed to create " + output_name, errno);
    if (!signer) {
      if (auto r = write_uki(out.get(), *layout, sections); !r) {
        return fail(std::move(r.error()).context("failed to write " + output_name));
      }
    } else {
      // The unsigned image stays in the run's own directory; sbsign reads and writes the files
      // open here, not names that another user could change meanwhile.
      const fs::path unsigned_path = scratch->path() / "unsigned.efi";
      // Open for both directions, because write_uki fills the file and sbsign then reads it
      // through the same descriptor. O_EXCL makes the call fail if the name exists already.
      const OpenFile unsigned_file(
          ::open(unsigned_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (unsigned_file.get() < 0) return fail_os("failed to write " + output_name, errno);
      if (auto r = write_uki(unsigned_file.get(), *layout, sections); !r) {
        return fail(std::move(r.error()).context("failed to write " + output_name));
      }
      if (auto r = sbsign(*signer, *cli.sign_key, *cli.sign_cert, unsigned_file.get(), out.get()); !r) {
        return fail(std::move(r.error()).context("failed to sign " + output_name));
      }
    }
    // The data is flushed before the rename; otherwise a crash could leave the output's name on a
    // file whose contents never reached the disk.
    if (::fsync(out.get()) != 0) return fail_os("failed to write " + output_name, errno);
    // The data went through the descriptor but rename works on a name, so the two are compared
    // before the name is used.
    if (!still_names(temp_path, out.get())) {
      return fail("failed to create " + output_name + ": its temporary file " + shown(temp_path) +
                  " was replaced while it was written");
    }
    // Both names lie in the same directory, so the rename stays within one file system and
    // replaces an existing output in a single step.
    if (::rename(temp_path.c_str(), cli.output.c_str()) != 0) return fail_os("failed to create " + output_name, errno);
    return {};
  }();
  // After a failure the temporary is deleted only if its name still leads to the file opened here;
  // anything else found at that name is left alone.
  if (!result && still_names(temp_path, out.get())) ::unlink(temp_path.c_str());
  return result;
}

int run_uki(const std::vector<std::string>& args, const HostRoot& host, std::ostream& out, std::ostream& err) {
  auto cli = parse_uki_cli(args, out, err);
  if (!cli) return cli.error().status;
  // Has to come before make_uki, which creates the first temporaries.
  remove_temporaries_on_signal();
  if (auto r = make_uki(*cli, host, read_build_environment(), err); !r) {
    err << "error: " << r.error().chain() << '\n' << std::flush;
    return 1;
  }
  out << "wrote " << shown(cli->output) << (cli->sign_key ? " (signed)" : "") << '\n' << std::flush;
  return 0;
}

}  // namespace tovrel
