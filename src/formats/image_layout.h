#pragma once
// The image's own file layout: the files and directories that the generator writes and the init
// reads. Paths are absolute, as the booted image sees them; the archive holds each without its
// leading '/' (ArchiveBuilder drops it).

namespace tovrel {

// etc/initramfs: what the generator tells the init about the image, one small text file each.
inline constexpr const char* kImageConfigDir = "/etc/initramfs";
// The kernel version the image was made for, one line.
inline constexpr const char* kKernelVersionPath = "/etc/initramfs/kernel-version";
// The userland's name ("toybox", "sbase"), one line.
inline constexpr const char* kBackendPath = "/etc/initramfs/backend";
// "no" when the configuration turned the rescue shell off; absent otherwise.
inline constexpr const char* kRescueShellPath = "/etc/initramfs/rescue-shell";
// The module files to load at boot, one absolute path per line, each after what it needs.
inline constexpr const char* kModulesLoadPath = "/etc/initramfs/modules.load";
// The modules that the init loads whatever the machine's devices, one name a line: those named
// with -m, and those found for the host's root, its storage layers and its keyboards. Any other
// module of modules.load loads only when a device, the root's file system type or the command
// line asks for it.
inline constexpr const char* kModulesAlwaysPath = "/etc/initramfs/modules.always";
// The storage layers beneath the root that the init sets up ("luks", "lvm", "md"), one a line.
inline constexpr const char* kStorageLayersPath = "/etc/initramfs/storage";
// The LUKS devices' token settings, as luks_tokens_text writes them.
inline constexpr const char* kLuksTokensPath = "/etc/initramfs/luks-tokens";
// The resume device the host's configuration names (initramfs-tools' RESUME=), one line: as the
// configuration writes it ("UUID=...", "/dev/..."), or "none" for no resuming unless the kernel
// command line asks. Absent when the configuration names none.
inline constexpr const char* kResumePath = "/etc/initramfs/resume";
// The ip= value the init uses when the kernel command line has none ("dhcp"), when the image was
// made with the network; absent otherwise.
inline constexpr const char* kNetworkPath = "/etc/initramfs/network";
// The compiled console keymap, when the image asks a passphrase (see binary_keymap.h).
inline constexpr const char* kKeymapPath = "/etc/initramfs/keymap";
// Remote unlock: "ssh <port>" when the image carries an SSH server whose logins answer the
// passphrase prompts; absent otherwise.
inline constexpr const char* kRemoteUnlockPath = "/etc/initramfs/remote-unlock";
// The SSH server, its host key, and the program each login runs (a link to /init).
inline constexpr const char* kDropbearPath = "/usr/sbin/dropbear";
inline constexpr const char* kImageHostKeyPath = "/etc/dropbear/dropbear_ed25519_host_key";
inline constexpr const char* kUnlockProgramPath = "/usr/bin/tovrel-unlock";
// Where the init listens for the unlock program while it asks a passphrase.
inline constexpr const char* kUnlockSocketDir = "/run/tovrel";
inline constexpr const char* kUnlockSocketPath = "/run/tovrel/unlock.sock";

// Files at the places their own programs look.
inline constexpr const char* kCrypttabPath = "/etc/crypttab";
inline constexpr const char* kModprobeDir = "/etc/modprobe.d";
// The host's module settings for the modules the image holds (see modprobe_conf.h).
inline constexpr const char* kImageModprobeConf = "/etc/modprobe.d/tovrel.conf";
// The modules, below a directory named after the kernel version.
inline constexpr const char* kModulesDir = "/lib/modules";
// Where the init mounts the real root before it switches to it.
inline constexpr const char* kNewRoot = "/new_root";

// Where a program is looked for, in order: on the host when the generator takes a program along,
// in the image when the init runs one.
inline constexpr const char* kProgramDirs[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};

}  // namespace tovrel
