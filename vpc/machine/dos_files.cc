// DOS handles: the console devices and files in host folders mounted as drives C:, D:, ... (INT 21h 3Bh-47h).
//
// Handles index the job file table in the PSP, whose entries index the system file table
// here; 0, 1 and 2 start as CON, 3 as AUX, 4 as PRN, as DOS sets them up. Paths are confined
// to the mounted folder: names are matched without regard to case, ".." and host separators
// outside a name are refused.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "vpc/machine/machine_impl.h"

namespace vpc {

namespace fs = std::filesystem;

namespace {

constexpr size_t kDeviceEntries = 3;  // AUX, CON, PRN
constexpr uint16_t kPspHandleCount = 0x32;
constexpr uint16_t kPspHandlePointer = 0x34;

constexpr uint16_t kErrInvalidFunction = 0x01;
constexpr uint16_t kErrFileNotFound = 0x02;
constexpr uint16_t kErrPathNotFound = 0x03;
constexpr uint16_t kErrTooManyOpenFiles = 0x04;
constexpr uint16_t kErrAccessDenied = 0x05;
constexpr uint16_t kErrInvalidHandle = 0x06;
constexpr uint16_t kErrInvalidAccess = 0x0C;
constexpr uint16_t kErrInvalidDrive = 0x0F;

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 12) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x21 || std::strchr("\"*+,/:;<=>?[]|\\", c)) return false;
  return true;
}

}  // namespace

void MachineImpl::init_files() {
  sft_.assign(kDeviceEntries, OpenFile{});  // the devices: never closed
  sft_[0].kind = OpenFile::Kind::Aux;
  sft_[1].kind = OpenFile::Kind::Console;
  sft_[2].kind = OpenFile::Kind::Printer;
}

// The handle's entry in the job file table of the current program (0xFF: not open).
static uint32_t HandleSlot(const MachineImpl& m, uint16_t psp, uint16_t handle, bool* valid) {
  uint32_t a = uint32_t{psp} * 16;
  uint16_t count = m.peek16(a + kPspHandleCount);
  FarAddress table{m.peek16(a + kPspHandlePointer + 2), m.peek16(a + kPspHandlePointer)};
  *valid = handle < count;
  return table.linear() + handle;
}

MachineImpl::OpenFile* MachineImpl::file_of(uint16_t handle) {
  bool valid;
  uint32_t slot = HandleSlot(*this, current_psp_, handle, &valid);
  if (!valid) return nullptr;
  uint8_t index = peek8(slot);
  if (index >= sft_.size() || sft_[index].kind == OpenFile::Kind::Free) return nullptr;
  return &sft_[index];
}

int MachineImpl::new_handle(OpenFile file) {
  bool valid = true;
  int handle = -1;
  for (uint16_t h = 0; valid; h++) {
    uint32_t slot = HandleSlot(*this, current_psp_, h, &valid);
    if (valid && peek8(slot) == 0xFF) {
      handle = h;
      break;
    }
  }
  if (handle < 0) {
    if (file.host) std::fclose(file.host);
    return -1;
  }
  size_t index = 0;
  while (index < sft_.size() && sft_[index].kind != OpenFile::Kind::Free) index++;
  if (index >= 0xFF) {
    if (file.host) std::fclose(file.host);
    return -1;
  }
  if (index == sft_.size()) sft_.emplace_back();
  file.refs = 1;
  sft_[index] = file;
  poke8(HandleSlot(*this, current_psp_, uint16_t(handle), &valid), uint8_t(index));
  return handle;
}

void MachineImpl::close_handle(uint16_t psp, uint16_t handle) {
  bool valid;
  uint32_t slot = HandleSlot(*this, psp, handle, &valid);
  if (!valid) return;
  uint8_t index = peek8(slot);
  poke8(slot, 0xFF);
  if (index < kDeviceEntries || index >= sft_.size() || sft_[index].kind == OpenFile::Kind::Free) return;
  OpenFile& f = sft_[index];
  if (--f.refs > 0) return;
  if (f.host) std::fclose(f.host);
  f = OpenFile{};
}

void MachineImpl::close_files_of(uint16_t psp) {
  uint16_t count = peek16(uint32_t{psp} * 16 + kPspHandleCount);
  for (uint16_t h = 0; h < count && h < 255; h++) close_handle(psp, h);
}

// A DOS path on a mounted drive as a host path; DEVICE is set for CON and NUL instead.
std::optional<std::string> MachineImpl::host_path(const std::string& dos_path, bool creating, std::string* device,
                                                  uint16_t* error) {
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
  std::vector<std::string> parts;
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find_first_of("\\/", start);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.size() == 1) {
    std::string base = Upper(parts[0].substr(0, parts[0].find('.')));
    if (base == "CON" || base == "NUL") {
      *device = base;
      return std::string();
    }
  }
  fs::path at = config_.program_path[drive];
  for (size_t i = 0; i < parts.size(); i++) {
    if (!ValidName(parts[i])) {
      *error = kErrPathNotFound;
      return std::nullopt;
    }
    std::error_code ec;
    std::string found;
    for (const auto& entry : fs::directory_iterator(at, ec))
      if (Upper(entry.path().filename().string()) == Upper(parts[i])) found = entry.path().filename().string();
    bool last = i + 1 == parts.size();
    if (found.empty()) {
      if (!last || !creating) {
        *error = last ? kErrFileNotFound : kErrPathNotFound;
        return std::nullopt;
      }
      found = parts[i];
      for (char& c : found) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    at /= found;
    if (!last && !fs::is_directory(at)) {
      *error = kErrPathNotFound;
      return std::nullopt;
    }
  }
  if (parts.empty()) {
    *error = kErrPathNotFound;
    return std::nullopt;
  }
  return at.string();
}

ServiceResult MachineImpl::dos_file_service(ServiceCall& call) {
  Registers& r = call.r;
  auto ok = [&] { dos_ok(call); };
  auto fail = [&](uint16_t code) { return dos_fail(call, code); };
  auto name_at = [&](uint16_t segment, uint16_t offset) {
    std::string s;
    for (uint16_t i = 0; i < 128; i++) {
      char c = char(peek8(Linear(segment, uint16_t(offset + i))));
      if (!c) break;
      s.push_back(c);
    }
    return s;
  };
  switch (r.ah()) {
    case 0x36:  // free disk space: 32 KB clusters, plenty free
      r.set_ax(64);
      r.set_bx(0x7FFF);
      r.set_cx(512);
      r.set_dx(0xFFFF);
      return ServiceResult::Return;
    case 0x3B:
      if (name_at(r.ds, r.dx()) == "\\" || name_at(r.ds, r.dx()) == "C:\\") {
        ok();
        return ServiceResult::Return;
      }
      return fail(kErrPathNotFound);
    case 0x3C:
    case 0x3D: {
      bool create = r.ah() == 0x3C;
      uint8_t access = create ? 2 : (r.al() & 7);
      if (access > 2) return fail(kErrInvalidAccess);
      std::string device;
      uint16_t error = kErrFileNotFound;
      auto path = host_path(name_at(r.ds, r.dx()), create, &device, &error);
      if (!path) return fail(error);
      OpenFile f;
      if (device == "CON") {
        f.kind = OpenFile::Kind::Console;
      } else if (device == "NUL") {
        f.kind = OpenFile::Kind::Null;
      } else {
        if (fs::is_directory(*path)) return fail(kErrAccessDenied);
        const char* mode = create ? "w+b" : access == 0 ? "rb" : "r+b";
        f.kind = OpenFile::Kind::Host;
        f.host = std::fopen(path->c_str(), mode);
        if (!f.host) return fail(create ? kErrAccessDenied : kErrFileNotFound);
        f.drive = 2;
      }
      int handle = new_handle(f);
      if (handle < 0) return fail(kErrTooManyOpenFiles);
      r.set_ax(uint16_t(handle));
      ok();
      return ServiceResult::Return;
    }
    case 0x3E:
      if (!file_of(r.bx())) return fail(kErrInvalidHandle);
      close_handle(current_psp_, r.bx());
      ok();
      return ServiceResult::Return;
    case 0x3F: {
      OpenFile* f = file_of(r.bx());
      if (!f) return fail(kErrInvalidHandle);
      uint16_t n = 0;
      if (f->kind == OpenFile::Kind::Host) {
        std::vector<uint8_t> data(r.cx());
        n = uint16_t(std::fread(data.data(), 1, data.size(), f->host));
        for (uint16_t i = 0; i < n; i++) poke8(Linear(r.ds, uint16_t(r.dx() + i)), data[i]);
      } else if (f->kind == OpenFile::Kind::Console) {
        // A line from the keyboard, echoed, ending in CR LF.
        std::string line;
        while (line.size() + 2 <= r.cx()) {
          if (!key_available()) {
            report(ReportKind::Runaway, "INT 21h AH=3Fh reads the console and no key is queued; called from " +
                                            where(call.frame_cs, call.frame_ip - 2));
            request_stop(StopReason::Runaway);
            return ServiceResult::Stopped;
          }
          char c = char(take_key());
          if (c == '\r') {
            line += "\r\n";
            break;
          }
          line.push_back(c);
        }
        dos_output(1, line);
        for (size_t i = 0; i < line.size(); i++) poke8(Linear(r.ds, uint16_t(r.dx() + i)), uint8_t(line[i]));
        n = uint16_t(line.size());
      }
      r.set_ax(n);
      ok();
      return ServiceResult::Return;
    }
    case 0x40: {
      OpenFile* f = file_of(r.bx());
      if (!f) return fail(kErrInvalidHandle);
      std::string data;
      for (uint16_t i = 0; i < r.cx(); i++) data.push_back(char(peek8(Linear(r.ds, uint16_t(r.dx() + i)))));
      if (f->kind == OpenFile::Kind::Console) {
        dos_output(r.bx(), data);
      } else if (f->kind == OpenFile::Kind::Host) {
        if (r.cx() == 0) {
          // A write of nothing sets the end of the file here.
          long at = std::ftell(f->host);
          std::fflush(f->host);
          if (at < 0 || ftruncate(fileno(f->host), at) != 0) return fail(kErrAccessDenied);
        } else if (std::fwrite(data.data(), 1, data.size(), f->host) != data.size()) {
          return fail(kErrAccessDenied);
        }
        std::fflush(f->host);
      }
      r.set_ax(r.cx());
      ok();
      return ServiceResult::Return;
    }
    case 0x41: {
      std::string device;
      uint16_t error = kErrFileNotFound;
      auto path = host_path(name_at(r.ds, r.dx()), false, &device, &error);
      if (!path) return fail(error);
      std::error_code ec;
      if (!device.empty() || fs::is_directory(*path) || !fs::remove(*path, ec)) return fail(kErrAccessDenied);
      ok();
      return ServiceResult::Return;
    }
    case 0x42: {
      OpenFile* f = file_of(r.bx());
      if (!f) return fail(kErrInvalidHandle);
      if (r.al() > 2) return fail(kErrInvalidFunction);
      int32_t offset = int32_t(uint32_t(r.cx()) << 16 | r.dx());
      long position = 0;
      if (f->kind == OpenFile::Kind::Host) {
        static const int kOrigin[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
        if (std::fseek(f->host, offset, kOrigin[r.al()]) != 0) return fail(kErrInvalidFunction);
        position = std::ftell(f->host);
      }
      r.set_ax(uint16_t(position));
      r.set_dx(uint16_t(uint32_t(position) >> 16));
      ok();
      return ServiceResult::Return;
    }
    case 0x44: {
      OpenFile* f = file_of(r.bx());
      if (r.al() <= 0x01 || r.al() == 0x06 || r.al() == 0x07) {
        if (!f) return fail(kErrInvalidHandle);
        bool device = f->kind != OpenFile::Kind::Host;
        if (r.al() == 0x00) {
          // Devices: the console is standard input and output; files: the drive.
          uint16_t info = f->kind == OpenFile::Kind::Console ? 0x80D3 : f->kind == OpenFile::Kind::Null ? 0x8084 : device ? 0x80C0 : f->drive;
          r.set_dx(info);
        } else if (r.al() == 0x06) {
          r.set_al(f->kind == OpenFile::Kind::Console ? (key_available() ? 0xFF : 0x00)
                   : f->kind == OpenFile::Kind::Host && !std::feof(f->host) ? 0xFF : 0x00);
        } else if (r.al() == 0x07) {
          r.set_al(0xFF);
        }
        ok();
        return ServiceResult::Return;
      }
      char what[48];
      std::snprintf(what, sizeof what, "INT 21h AX=44%02Xh", r.al());
      unsupported(call, what);
      return fail(kErrInvalidFunction);
    }
    case 0x45:
    case 0x46: {
      if (!file_of(r.bx())) return fail(kErrInvalidHandle);
      bool valid;
      uint8_t index = peek8(HandleSlot(*this, current_psp_, r.bx(), &valid));
      int handle;
      if (r.ah() == 0x45) {
        handle = -1;
        for (uint16_t h = 0; handle < 0; h++) {
          uint32_t slot = HandleSlot(*this, current_psp_, h, &valid);
          if (!valid) break;
          if (peek8(slot) == 0xFF) handle = h;
        }
        if (handle < 0) return fail(kErrTooManyOpenFiles);
      } else {
        handle = r.cx();
        HandleSlot(*this, current_psp_, uint16_t(handle), &valid);
        if (!valid) return fail(kErrInvalidHandle);
        if (file_of(uint16_t(handle))) close_handle(current_psp_, uint16_t(handle));
      }
      sft_[index].refs++;
      poke8(HandleSlot(*this, current_psp_, uint16_t(handle), &valid), index);
      r.set_ax(uint16_t(handle));
      ok();
      return ServiceResult::Return;
    }
    case 0x47:  // current directory of drive DL: always the root
      poke8(Linear(r.ds, r.si()), 0);
      ok();
      return ServiceResult::Return;
    default:
      return fail(kErrInvalidFunction);
  }
}

}  // namespace vpc
