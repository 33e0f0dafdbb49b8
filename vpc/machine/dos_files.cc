// DOS handles: the console devices and files in host folders mounted as drives C:, D:, ..., and the file functions of INT 21h.
//
// Handles index the job file table in the PSP, whose entries index the system file table
// here; 0, 1 and 2 start as CON, 3 as AUX, 4 as PRN, as DOS sets them up. Paths are confined
// to the mounted folder: names are matched without regard to case, ".." and host separators
// outside a name are refused, and so is a path that a link inside the folder leads outside it.
// Directory searches (4Eh/4Fh) see the names that DOS can name, in name order.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "vpc/machine/dos_defs.h"
#include "vpc/machine/dos.h"

namespace vpc {

using namespace dos;

namespace fs = std::filesystem;

namespace {

constexpr size_t kDeviceEntries = 3;  // AUX, CON, PRN

bool AtEnd(std::FILE* file) {
  long at = std::ftell(file);
  struct stat st = {};
  return at < 0 || fstat(fileno(file), &st) != 0 || at >= st.st_size;
}

// NAME as DOS takes it, in upper case: the name cut to 8 characters and the extension to 3;
// empty when it is no DOS name (a character DOS refuses, a second dot, nothing before the dot).
std::string DosName(const std::string& name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x21 || std::strchr("\"*+,/:;<=>?[]|\\", c)) return "";
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot), extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || extension.find('.') != std::string::npos) return "";
  base.resize(std::min<size_t>(base.size(), 8));
  extension.resize(std::min<size_t>(extension.size(), 3));
  return Upper(extension.empty() ? base : base + "." + extension);
}

}  // namespace

void Dos::init_files() {
  sft_.assign(kDeviceEntries, OpenFile{});  // the devices: never closed
  sft_[0].kind = OpenFile::Kind::Aux;
  sft_[1].kind = OpenFile::Kind::Console;
  sft_[2].kind = OpenFile::Kind::Printer;
}

// The handle's entry in the job file table of PSP's program (0xFF: not open).
uint32_t Dos::handle_slot(uint16_t psp, uint16_t handle, bool* valid) const {
  uint32_t a = uint32_t{psp} * 16;
  uint16_t count = memory_.peek16(a + kPspHandleCount);
  FarAddress table{memory_.peek16(a + kPspHandlePointer + 2), memory_.peek16(a + kPspHandlePointer)};
  *valid = handle < count;
  return table.linear() + handle;
}

Dos::OpenFile* Dos::file_of(uint16_t psp, uint16_t handle) {
  bool valid;
  uint32_t slot = handle_slot(psp, handle, &valid);
  if (!valid) return nullptr;
  uint8_t index = memory_.peek8(slot);
  if (index >= sft_.size() || sft_[index].kind == OpenFile::Kind::Free) return nullptr;
  return &sft_[index];
}

int Dos::new_file_entry(OpenFile file) {
  size_t index = 0;
  while (index < sft_.size() && sft_[index].kind != OpenFile::Kind::Free) index++;
  if (index >= 0xFF) {
    if (file.host) std::fclose(file.host);
    return -1;
  }
  if (index == sft_.size()) sft_.emplace_back();
  file.refs = 1;
  sft_[index] = file;
  return int(index);
}

int Dos::new_handle(OpenFile file) {
  bool valid = true;
  int handle = -1;
  for (uint16_t h = 0; valid; h++) {
    uint32_t slot = handle_slot(current_psp_, h, &valid);
    if (valid && memory_.peek8(slot) == 0xFF) {
      handle = h;
      break;
    }
  }
  if (handle < 0) {
    if (file.host) std::fclose(file.host);
    return -1;
  }
  int index = new_file_entry(file);
  if (index < 0) return -1;
  memory_.poke8(handle_slot(current_psp_, uint16_t(handle), &valid), uint8_t(index));
  return handle;
}

void Dos::close_handle(uint16_t psp, uint16_t handle) {
  bool valid;
  uint32_t slot = handle_slot(psp, handle, &valid);
  if (!valid) return;
  uint8_t index = memory_.peek8(slot);
  memory_.poke8(slot, 0xFF);
  if (index < kDeviceEntries || index >= sft_.size() || sft_[index].kind == OpenFile::Kind::Free) return;
  OpenFile& f = sft_[index];
  if (--f.refs > 0) return;
  if (f.host) std::fclose(f.host);
  f = OpenFile{};
}

void Dos::close_files_of(uint16_t psp) {
  uint16_t count = memory_.peek16(uint32_t{psp} * 16 + kPspHandleCount);
  for (uint16_t h = 0; h < count && h < 255; h++) close_handle(psp, h);
}

// Whether PATH, with every link in it followed, still lies inside ROOT (a link in a mounted
// folder may point anywhere on the host).
static bool Inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  // A link must lead somewhere: one that leads nowhere yet would make its target on creation.
  bool link = fs::is_symlink(fs::symlink_status(path, ec));
  fs::path p = link ? fs::canonical(path, ec) : fs::weakly_canonical(path, ec);
  if (ec) return false;
  return std::mismatch(r.begin(), r.end(), p.begin(), p.end()).first == r.end();
}

// A DOS path on a mounted drive as a host path; DEVICE is set for CON and NUL instead. With
// DIRECTORY, the path names a directory and may be the drive's root.
std::optional<std::string> Dos::host_path(const std::string& dos_path, bool creating, std::string* device,
                                                  uint16_t* error, size_t* drive_out, bool directory) {
  std::string p = dos_path;
  size_t drive = 0;
  if (p.size() >= 2 && p[1] == ':') {
    int letter = std::toupper(static_cast<unsigned char>(p[0]));
    if (letter < 'C' || size_t(letter - 'C') >= config_.program_path.size()) {
      *error = kErrInvalidDrive;
      return std::nullopt;
    }
    drive = size_t(letter - 'C');
    p = p.substr(2);
  }
  if (config_.program_path.empty()) {
    *error = kErrInvalidDrive;
    return std::nullopt;
  }
  if (drive_out) *drive_out = drive;
  std::vector<std::string> parts;
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find_first_of("\\/", start);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.size() == 1 && !directory) {
    std::string base = Upper(parts[0].substr(0, parts[0].find('.')));
    if (base == "CON" || base == "NUL") {
      *device = base;
      return std::string();
    }
  }
  const fs::path root = config_.program_path[drive];
  fs::path at = root;
  for (size_t i = 0; i < parts.size(); i++) {
    std::string part = DosName(parts[i]);
    if (part.empty()) {
      *error = kErrPathNotFound;
      return std::nullopt;
    }
    std::error_code ec;
    std::string found;
    for (const auto& entry : fs::directory_iterator(at, ec))
      if (Upper(entry.path().filename().string()) == part) found = entry.path().filename().string();
    bool last = i + 1 == parts.size() && !directory;
    if (found.empty()) {
      if (!last || !creating) {
        *error = last ? kErrFileNotFound : kErrPathNotFound;
        return std::nullopt;
      }
      found = part;
      for (char& c : found) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    at /= found;
    if (!Inside(root, at)) {
      *error = kErrAccessDenied;
      return std::nullopt;
    }
    if (!last && !fs::is_directory(at)) {
      *error = kErrPathNotFound;
      return std::nullopt;
    }
  }
  if (parts.empty() && !directory) {
    *error = kErrPathNotFound;
    return std::nullopt;
  }
  return at.string();
}

// ---- directory entries as DOS sees them

namespace {

constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;

// The find state that 4Eh leaves in the first 21 bytes of the DTA for 4Fh.
constexpr uint16_t kDtaDrive = 0x00;
constexpr uint16_t kDtaPattern = 0x01;  // 11 bytes, FCB form
constexpr uint16_t kDtaSearchAttributes = 0x0C;
constexpr uint16_t kDtaNextEntry = 0x0D;
constexpr uint16_t kDtaDirectory = 0x0F;  // index into search_directories_
constexpr uint16_t kDtaAttribute = 0x15;
constexpr uint16_t kDtaTime = 0x16;
constexpr uint16_t kDtaDate = 0x18;
constexpr uint16_t kDtaSize = 0x1A;
constexpr uint16_t kDtaName = 0x1E;

// NAME in the 11 bytes of an FCB: name and extension blank-padded, '*' as '?' to the end of
// its part. Empty when NAME is not a DOS name.
std::string FcbForm(const std::string& name) {
  std::string u = Upper(name);
  size_t dot = u.find('.');
  std::string base = u.substr(0, dot), extension = dot == std::string::npos ? "" : u.substr(dot + 1);
  if (base.empty() || base.size() > 8 || extension.size() > 3 || extension.find('.') != std::string::npos) return "";
  std::string form(11, ' ');
  auto put = [&](const std::string& part, size_t at, size_t width) {
    for (size_t i = 0; i < part.size(); i++) {
      if (part[i] == '*') {
        for (size_t j = i; j < width; j++) form[at + j] = '?';
        return;
      }
      form[at + i] = part[i];
    }
  };
  put(base, 0, 8);
  put(extension, 8, 3);
  return form;
}

bool Matches(const std::string& pattern, const std::string& form) {
  for (size_t i = 0; i < 11; i++)
    if (pattern[i] != '?' && pattern[i] != form[i]) return false;
  return true;
}

uint8_t DosAttributes(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return kAttrDirectory;
  auto permissions = fs::status(path, ec).permissions();
  return uint8_t(kAttrArchive | ((permissions & fs::perms::owner_write) == fs::perms::none ? kAttrReadOnly : 0));
}

// The modification time as DOS keeps it: local time, two-second steps, from 1980 on.
void DosTimestamp(time_t when, uint16_t* time, uint16_t* date) {
  struct tm t = {};
  localtime_r(&when, &t);
  if (t.tm_year < 80) {
    *time = 0;
    *date = 1 << 5 | 1;  // 1 January 1980
    return;
  }
  *time = uint16_t(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  *date = uint16_t((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
}

time_t FromDosTimestamp(uint16_t time, uint16_t date) {
  struct tm t = {};
  t.tm_year = (date >> 9) + 80;
  t.tm_mon = ((date >> 5) & 15) - 1;
  t.tm_mday = date & 31;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 63;
  t.tm_sec = (time & 31) * 2;
  t.tm_isdst = -1;
  return mktime(&t);
}

struct DirectoryEntry {
  std::string name;  // as DOS shows it: upper case, 8.3
  fs::path path;
};

// The entries of DIRECTORY that DOS can name, in name order (host order is arbitrary), without
// those whose links lead outside ROOT.
std::vector<DirectoryEntry> ListDirectory(const fs::path& root, const fs::path& directory) {
  std::vector<DirectoryEntry> entries;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    std::string name = Upper(entry.path().filename().string());
    if (DosName(name) != name || !Inside(root, entry.path())) continue;
    entries.push_back({name, entry.path()});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

// Finds the next entry of the search described in the DTA at DTA, from its recorded position,
// and fills the DTA with it.
bool Dos::search_next(uint32_t dta) {
  uint16_t directory = memory_.peek16(dta + kDtaDirectory);
  uint8_t drive = uint8_t(memory_.peek8(dta + kDtaDrive) - 3);
  if (directory >= search_directories_.size() || drive >= config_.program_path.size()) return false;
  std::string pattern;
  for (int i = 0; i < 11; i++) pattern.push_back(char(memory_.peek8(dta + kDtaPattern + i)));
  uint8_t wanted = memory_.peek8(dta + kDtaSearchAttributes);
  auto entries = ListDirectory(config_.program_path[drive], search_directories_[directory]);
  for (size_t i = memory_.peek16(dta + kDtaNextEntry); i < entries.size(); i++) {
    uint8_t attributes = DosAttributes(entries[i].path);
    // Plain files always match; directories (and hidden or system files) only when asked for.
    if ((attributes & (kAttrDirectory | kAttrHidden | kAttrSystem)) & ~wanted) continue;
    if (!Matches(pattern, FcbForm(entries[i].name))) continue;
    struct stat st = {};
    if (stat(entries[i].path.c_str(), &st) != 0) continue;
    uint16_t time, date;
    DosTimestamp(st.st_mtime, &time, &date);
    memory_.poke16(dta + kDtaNextEntry, uint16_t(i + 1));
    memory_.poke8(dta + kDtaAttribute, attributes);
    memory_.poke16(dta + kDtaTime, time);
    memory_.poke16(dta + kDtaDate, date);
    memory_.poke32(dta + kDtaSize, attributes & kAttrDirectory ? 0 : uint32_t(std::min<off_t>(st.st_size, 0xFFFFFFFF)));
    for (size_t k = 0; k < 13; k++) memory_.poke8(dta + kDtaName + uint32_t(k), k < entries[i].name.size() ? uint8_t(entries[i].name[k]) : 0);
    return true;
  }
  memory_.poke16(dta + kDtaNextEntry, uint16_t(entries.size()));
  return false;
}

std::optional<Dos::OpenFile> Dos::open_file(const std::string& name, const char* mode, bool creating,
                                                          uint16_t* error) {
  std::string device;
  size_t drive = 0;
  auto path = host_path(name, creating, &device, error, &drive);
  if (!path) return std::nullopt;
  OpenFile f;
  if (device == "CON") {
    f.kind = OpenFile::Kind::Console;
  } else if (device == "NUL") {
    f.kind = OpenFile::Kind::Null;
  } else {
    if (fs::is_directory(*path)) {
      *error = kErrAccessDenied;
      return std::nullopt;
    }
    f.kind = OpenFile::Kind::Host;
    f.host = std::fopen(path->c_str(), mode);
    if (!f.host) {
      *error = creating ? kErrAccessDenied : kErrFileNotFound;
      return std::nullopt;
    }
    f.drive = uint8_t(2 + drive);
  }
  return f;
}

// A path of more than 127 bytes is no DOS path; "?" makes it one that nothing matches.
std::string Dos::dos_string(uint16_t segment, uint16_t offset) const {
  std::string s;
  for (uint16_t i = 0; i < 128; i++) {
    char c = char(memory_.peek8(GuestMemory::Linear(segment, uint16_t(offset + i))));
    if (!c) return s;
    s.push_back(c);
  }
  return "?";
}

// Free disk space: 32 KB clusters, plenty free (36h)
ServiceResult Dos::free_space(ServiceCall& call) {
  Registers& r = call.r;
  r.set_ax(64);
  r.set_bx(0x7FFF);
  r.set_cx(512);
  r.set_dx(0xFFFF);
  return ServiceResult::Return;
}

ServiceResult Dos::change_directory(ServiceCall& call) {
  Registers& r = call.r;
  if (dos_string(r.ds, r.dx()) == "\\" || dos_string(r.ds, r.dx()) == "C:\\") {
    return succeed(call);
  }
  return fail(call, kErrPathNotFound);
}

ServiceResult Dos::open(ServiceCall& call) {
  Registers& r = call.r;
  bool create = r.ah() == 0x3C;
  uint8_t access = create ? 2 : (r.al() & 7);
  if (access > 2) return fail(call, kErrInvalidAccess);
  uint16_t error = kErrFileNotFound;
  auto f = open_file(dos_string(r.ds, r.dx()), create ? "w+b" : access == 0 ? "rb" : "r+b", create, &error);
  if (!f) return fail(call, error);
  f->inherit = create || !(r.al() & 0x80);
  int handle = new_handle(*f);
  if (handle < 0) return fail(call, kErrTooManyOpenFiles);
  r.set_ax(uint16_t(handle));
  return succeed(call);
}

ServiceResult Dos::close(ServiceCall& call) {
  Registers& r = call.r;
  if (!file_of(r.bx())) return fail(call, kErrInvalidHandle);
  close_handle(current_psp_, r.bx());
  return succeed(call);
}

ServiceResult Dos::read(ServiceCall& call) {
  Registers& r = call.r;
  OpenFile* f = file_of(r.bx());
  if (!f) return fail(call, kErrInvalidHandle);
  uint16_t n = 0;
  if (f->kind == OpenFile::Kind::Host) {
    std::vector<uint8_t> data(r.cx());
    n = uint16_t(std::fread(data.data(), 1, data.size(), f->host));
    for (uint16_t i = 0; i < n; i++) memory_.poke8(GuestMemory::Linear(r.ds, uint16_t(r.dx() + i)), data[i]);
  } else if (f->kind == OpenFile::Kind::Console) {
    // A line from the keyboard, echoed, ending in CR LF; taken once it is all typed.
    if (bios_.keys_pending() > 0 && !bios_.line_queued(r.cx() >= 2 ? r.cx() - 2u : 0)) return ServiceResult::Retry;
    std::string line;
    while (line.size() + 2 <= r.cx()) {
      if (!bios_.key_available()) return bios_.wait_for_key(call, "INT 21h AH=3Fh");
      char c = char(bios_.take_key());
      if (c == '\r') {
        line += "\r\n";
        break;
      }
      line.push_back(c);
    }
    console_output(1, line);
    for (size_t i = 0; i < line.size(); i++) memory_.poke8(GuestMemory::Linear(r.ds, uint16_t(r.dx() + i)), uint8_t(line[i]));
    n = uint16_t(line.size());
  }
  r.set_ax(n);
  return succeed(call);
}

ServiceResult Dos::write(ServiceCall& call) {
  Registers& r = call.r;
  OpenFile* f = file_of(r.bx());
  if (!f) return fail(call, kErrInvalidHandle);
  std::string data;
  for (uint16_t i = 0; i < r.cx(); i++) data.push_back(char(memory_.peek8(GuestMemory::Linear(r.ds, uint16_t(r.dx() + i)))));
  if (f->kind == OpenFile::Kind::Console) {
    console_output(r.bx(), data);
  } else if (f->kind == OpenFile::Kind::Host) {
    if (r.cx() == 0) {
      // A write of nothing sets the end of the file here.
      long at = std::ftell(f->host);
      std::fflush(f->host);
      if (at < 0 || ftruncate(fileno(f->host), at) != 0) return fail(call, kErrAccessDenied);
    } else if (std::fwrite(data.data(), 1, data.size(), f->host) != data.size()) {
      return fail(call, kErrAccessDenied);
    }
    std::fflush(f->host);
  }
  r.set_ax(r.cx());
  return succeed(call);
}

ServiceResult Dos::remove(ServiceCall& call) {
  Registers& r = call.r;
  std::string device;
  uint16_t error = kErrFileNotFound;
  auto path = host_path(dos_string(r.ds, r.dx()), false, &device, &error);
  if (!path) return fail(call, error);
  std::error_code ec;
  if (!device.empty() || fs::is_directory(*path) || !fs::remove(*path, ec)) return fail(call, kErrAccessDenied);
  return succeed(call);
}

ServiceResult Dos::seek(ServiceCall& call) {
  Registers& r = call.r;
  OpenFile* f = file_of(r.bx());
  if (!f) return fail(call, kErrInvalidHandle);
  if (r.al() > 2) return fail(call, kErrInvalidFunction);
  int32_t offset = int32_t(uint32_t(r.cx()) << 16 | r.dx());
  long position = 0;
  if (f->kind == OpenFile::Kind::Host) {
    static const int kOrigin[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (std::fseek(f->host, offset, kOrigin[r.al()]) != 0) return fail(call, kErrInvalidFunction);
    position = std::ftell(f->host);
  }
  r.set_ax(uint16_t(position));
  r.set_dx(uint16_t(uint32_t(position) >> 16));
  return succeed(call);
}

ServiceResult Dos::attributes(ServiceCall& call) {
  Registers& r = call.r;
  std::string device;
  uint16_t error = kErrFileNotFound;
  auto path = host_path(dos_string(r.ds, r.dx()), false, &device, &error);
  if (!path) return fail(call, error);
  if (!device.empty()) return fail(call, kErrFileNotFound);
  if (r.al() == 0x00) {
    r.set_cx(DosAttributes(*path));
  } else if (r.al() == 0x01) {
    // Only read-only is kept, in the owner's write permission; archive, hidden and system
    // have no place on the host and are accepted as they come.
    if (r.cx() & (kAttrDirectory | 0x08 | 0xC0)) return fail(call, kErrAccessDenied);
    if (fs::is_directory(*path)) return fail(call, kErrAccessDenied);
    std::error_code ec;
    fs::permissions(*path, fs::perms::owner_write,
                    r.cx() & kAttrReadOnly ? fs::perm_options::remove : fs::perm_options::add, ec);
    if (ec) return fail(call, kErrAccessDenied);
  } else {
    return fail(call, kErrInvalidFunction);
  }
  return succeed(call);
}

ServiceResult Dos::find_first(ServiceCall& call) {
  Registers& r = call.r;
  std::string dos_name = dos_string(r.ds, r.dx());
  size_t cut = dos_name.find_last_of("\\/:");
  std::string directory = cut == std::string::npos ? "" : dos_name.substr(0, cut + 1);
  std::string pattern = FcbForm(cut == std::string::npos ? dos_name : dos_name.substr(cut + 1));
  std::string device;
  uint16_t error = kErrPathNotFound;
  size_t drive = 0;
  auto path = host_path(directory, false, &device, &error, &drive, true);
  if (!path) return fail(call, error);
  if (!fs::is_directory(*path)) return fail(call, kErrPathNotFound);
  if (pattern.empty()) return fail(call, kErrNoMoreFiles);
  auto known = std::find(search_directories_.begin(), search_directories_.end(), *path);
  if (known == search_directories_.end()) known = search_directories_.insert(known, *path);
  uint32_t dta = current_dta().linear();
  memory_.poke8(dta + kDtaDrive, uint8_t(drive + 3));
  for (int i = 0; i < 11; i++) memory_.poke8(dta + kDtaPattern + i, uint8_t(pattern[i]));
  memory_.poke8(dta + kDtaSearchAttributes, r.cl());
  memory_.poke16(dta + kDtaNextEntry, 0);
  memory_.poke16(dta + kDtaDirectory, uint16_t(known - search_directories_.begin()));
  if (!search_next(dta)) return fail(call, kErrNoMoreFiles);
  return succeed(call);
}

ServiceResult Dos::find_next(ServiceCall& call) {
  uint32_t dta = current_dta().linear();
  if (!search_next(dta)) return fail(call, kErrNoMoreFiles);
  return succeed(call);
}

ServiceResult Dos::rename(ServiceCall& call) {
  Registers& r = call.r;
  std::string device;
  uint16_t error = kErrFileNotFound;
  size_t from_drive = 0, to_drive = 0;
  auto from = host_path(dos_string(r.ds, r.dx()), false, &device, &error, &from_drive);
  if (!from) return fail(call, error);
  if (!device.empty()) return fail(call, kErrAccessDenied);
  error = kErrPathNotFound;
  auto to = host_path(dos_string(r.es, r.di()), true, &device, &error, &to_drive);
  if (!to) return fail(call, error);
  if (!device.empty()) return fail(call, kErrAccessDenied);
  if (from_drive != to_drive) return fail(call, kErrNotSameDevice);
  std::error_code ec;
  if (fs::exists(*to, ec)) return fail(call, kErrAccessDenied);
  fs::rename(*from, *to, ec);
  if (ec) return fail(call, kErrAccessDenied);
  return succeed(call);
}

ServiceResult Dos::file_time(ServiceCall& call) {
  Registers& r = call.r;
  OpenFile* f = file_of(r.bx());
  if (!f) return fail(call, kErrInvalidHandle);
  if (r.al() > 1) return fail(call, kErrInvalidFunction);
  if (f->kind != OpenFile::Kind::Host) {
    // A device has no time of its own.
    if (r.al() == 0x00) {
      r.set_cx(0);
      r.set_dx(1 << 5 | 1);
    }
    return succeed(call);
  }
  std::fflush(f->host);
  if (r.al() == 0x00) {
    struct stat st = {};
    if (fstat(fileno(f->host), &st) != 0) return fail(call, kErrAccessDenied);
    uint16_t time, date;
    DosTimestamp(st.st_mtime, &time, &date);
    r.set_cx(time);
    r.set_dx(date);
  } else {
    struct timespec times[2] = {{0, UTIME_OMIT}, {FromDosTimestamp(r.cx(), r.dx()), 0}};
    if (futimens(fileno(f->host), times) != 0) return fail(call, kErrAccessDenied);
  }
  return succeed(call);
}

ServiceResult Dos::ioctl(ServiceCall& call) {
  Registers& r = call.r;
  OpenFile* f = file_of(r.bx());
  if (r.al() <= 0x01 || r.al() == 0x06 || r.al() == 0x07) {
    if (!f) return fail(call, kErrInvalidHandle);
    bool device = f->kind != OpenFile::Kind::Host;
    if (r.al() == 0x00) {
      // Devices: the console is standard input and output; files: the drive.
      uint16_t info = f->kind == OpenFile::Kind::Console ? 0x80D3 : f->kind == OpenFile::Kind::Null ? 0x8084 : device ? 0x80C0 : f->drive;
      r.set_dx(info);
    } else if (r.al() == 0x06) {
      r.set_al(f->kind == OpenFile::Kind::Console ? (bios_.key_available() ? 0xFF : 0x00)
               : f->kind == OpenFile::Kind::Host && !AtEnd(f->host) ? 0xFF : 0x00);
    } else if (r.al() == 0x07) {
      r.set_al(0xFF);
    }
    return succeed(call);
  }
  if (r.al() == 0x0E || r.al() == 0x0F) {
    // Get or set the logical drive map: each drive has one letter only.
    size_t drive = r.bl() == 0 ? 0 : size_t(r.bl()) - 3;
    if ((r.bl() != 0 && r.bl() < 3) || drive >= config_.program_path.size()) return fail(call, kErrInvalidDrive);
    r.set_al(0);
    return succeed(call);
  }
  ReportUnsupported(memory_, host_, call, FunctionName(0x21, "AX", r.ax(), 4));
  return fail(call, kErrInvalidFunction);
}

ServiceResult Dos::duplicate(ServiceCall& call) {
  Registers& r = call.r;
  if (!file_of(r.bx())) return fail(call, kErrInvalidHandle);
  bool valid;
  uint8_t index = memory_.peek8(handle_slot(current_psp_, r.bx(), &valid));
  int handle;
  if (r.ah() == 0x45) {
    handle = -1;
    for (uint16_t h = 0; handle < 0; h++) {
      uint32_t slot = handle_slot(current_psp_, h, &valid);
      if (!valid) break;
      if (memory_.peek8(slot) == 0xFF) handle = h;
    }
    if (handle < 0) return fail(call, kErrTooManyOpenFiles);
  } else {
    handle = r.cx();
    handle_slot(current_psp_, uint16_t(handle), &valid);
    if (!valid) return fail(call, kErrInvalidHandle);
    if (file_of(uint16_t(handle))) close_handle(current_psp_, uint16_t(handle));
  }
  sft_[index].refs++;
  memory_.poke8(handle_slot(current_psp_, uint16_t(handle), &valid), index);
  r.set_ax(uint16_t(handle));
  return succeed(call);
}

// Commit: everything written is with the host already; make it so there too (68h)
ServiceResult Dos::commit(ServiceCall& call) {
  Registers& r = call.r;
  OpenFile* f = file_of(r.bx());
  if (!f) return fail(call, kErrInvalidHandle);
  if (f->kind == OpenFile::Kind::Host && (std::fflush(f->host) != 0 || fsync(fileno(f->host)) != 0))
    return fail(call, kErrAccessDenied);
  return succeed(call);
}

// Current directory of drive DL: always the root (47h)
ServiceResult Dos::current_directory(ServiceCall& call) {
  Registers& r = call.r;
  memory_.poke8(GuestMemory::Linear(r.ds, r.si()), 0);
  return succeed(call);
}

}  // namespace vpc
