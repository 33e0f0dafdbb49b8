// The campaign: episodes of one installation each, random calls against a reference model,
// misbehaving receivers, bursts of random frames, and the checks after every step.
#include "campaign.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>

#include "api/driver_state.h"
#include "hw/regs.h"
#include "hw/rings.h"
#include "vpc/devices/ethernet.h"
#include "vpc/devices/q7_controller.h"
#include "vpc/devices/wire.h"
#include "vpc/machine/machine.h"

namespace robustness {
namespace {

using api::CallAx;
using api::ErrorCode;
using api::Function;
using vpc::FarAddress;
using vpc::Frame;
using vpc::MacAddress;
using vpc::Registers;

constexpr vpc::PciLocation kLocation{0, 5, 0};
// The client's memory for buffers, from DOS: a block for each kind of use that can be live at
// once (the client's own calls, calls from completion upcalls, calls from receivers, the
// receivers' answers), so that no buffer overlaps a live one of another kind. Each holds every
// 64 KB window of the segments of its first 4 KB.
constexpr uint16_t kArenaParagraphs = 0x1100;
enum class Use : uint8_t { Call, FromCompletion, FromReceiver, Answer, Count };
constexpr int kReceivers = 6;
constexpr Function kFunctions[] = {
    Function::DRIVER_INFO,        Function::ACCESS_TYPE,    Function::RELEASE_TYPE,
    Function::SEND_PKT,           Function::TERMINATE,      Function::GET_ADDRESS,
    Function::RESET_INTERFACE,    Function::GET_PARAMETERS, Function::AS_SEND_PKT,
    Function::SET_RCV_MODE,       Function::GET_RCV_MODE,   Function::SET_MULTICAST_LIST,
    Function::GET_MULTICAST_LIST, Function::GET_STATISTICS, Function::SET_ADDRESS};

// Offsets of the driver's symbols, from its map file.
struct Symbols {
  uint16_t driver_state, isr_busy, stack_free_top, resident_end, stack_bottom, api_entry, hw_isr;
};

uint8_t LineVector(int irq) { return uint8_t(irq < 8 ? 0x08 + irq : 0x68 + irq); }

// ---- Random choices

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  uint64_t next() { return engine_(); }
  uint32_t below(uint32_t n) { return n ? uint32_t(engine_() % n) : 0; }
  uint32_t range(uint32_t low, uint32_t high) { return low + below(high - low + 1); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(engine_) < p; }
  uint8_t byte() { return uint8_t(engine_()); }
  uint16_t word() { return uint16_t(engine_()); }
  uint32_t dword() { return uint32_t(engine_()); }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(uint32_t(v.size()))]; }
  // Lengths as callers get them wrong and right: small, around the limits, anything.
  uint16_t length() {
    static const uint16_t kEdges[] = {0, 1, 5, 6, 7, 8, 9, 12, 13, 14, 17, 18, 43, 44, 59, 60, 61, 95, 96,
                                      97, 102, 1500, 1514, 1515, 1518, 1519, 2047, 2048, 10236, 10237,
                                      32767, 32768, 65531, 65532, 65535};
    switch (below(4)) {
      case 0: return kEdges[below(sizeof kEdges / sizeof kEdges[0])];
      case 1: return uint16_t(below(64));
      case 2: return uint16_t(range(14, 1514));
      default: return word();
    }
  }

 private:
  std::mt19937_64 engine_;
};

// ---- The reference model of what callers can observe

struct ModelHandle {
  bool in_use = false;
  uint8_t if_class = 0;
  std::vector<uint8_t> type;
  FarAddress receiver;
  uint16_t mode = 0;
};

struct SentFrame {
  Frame bytes;
  enum class Fate : uint8_t { Queued, OnWire, Failed } fate = Fate::Queued;
};

struct InjectedFrame {
  Frame bytes;
  uint32_t sequence;
};

// One receive delivery in progress: set at the first upcall, ended by the second (or a refusal).
struct Delivery {
  bool open = false;
  uint16_t handle = 0, length = 0;
  FarAddress answer;
  std::array<ModelHandle, api::HANDLE_COUNT> table;  // as the driver chose the handle
};

// ---- One installation in a fresh machine

class Campaign;

class Episode {
 public:
  Episode(Campaign& campaign, Random& random, uint64_t number);
  ~Episode();
  bool Install();
  void Run(uint64_t calls, uint64_t frames);

 private:
  friend class Campaign;
  // Calls.
  void RandomCall();
  int OpenHandles() const;
  Registers RandomRegisters(Function function, Use use = Use::Call);
  bool Call(Registers in, bool nested);
  ErrorCode Predict(const Registers& in, Registers& out);
  void ApplySuccess(const Registers& in, const Registers& out);
  void Effects(const Registers& in, const Registers& out);
  // The calls in progress, innermost last: the effects each will have, applied when it returns
  // or earlier, when an interrupt taken right at its return (its caller had interrupts
  // enabled) calls a receiver before the model has seen the answer.
  std::vector<std::function<void()>> pending_effects_;
  // Upcalls.
  void Receiver(int id, Registers& r);
  void Completion(Registers& r);
  void Clobber(Registers& r, bool keep_es_di);
  void ReturnByIret(Registers& r);
  void MaybeNestedCall(Registers& r, int depth);
  // The wire.
  void StartBurst();
  void Inject(size_t index, bool bad_status);
  bool BurstOpen() const;
  void CloseBurst();
  void OnWire(const Frame& frame);
  void Reclaimed(uint32_t ok, uint32_t failed, uint64_t bytes_ok_seen);
  // Checks.
  void CheckState(const char* where);
  void AccountTransmits(const api::DriverState& s, const std::string& where);
  void CheckRegisters(const Registers& out, const Registers& expected, const char* name);
  void Fail(const std::string& what);
  void Remove();
  bool CheckRemoval();
  api::DriverState State() const;
  FarAddress Sym(uint16_t offset) const { return {segment_, offset}; }
  // Buffers in the arena: LENGTH bytes at a random place (possibly wrapping at the end of
  // its segment), or the null pointer now and then.
  FarAddress Buffer(Use use, uint32_t length, bool allow_null);
  void WriteFar(FarAddress at, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> ReadFar(FarAddress at, size_t length) const;
  void Reboot();

  Campaign& campaign_;
  Random& random_;
  uint64_t number_;
  std::unique_ptr<vpc::Machine> machine_;
  std::unique_ptr<vpc::Wire> wire_;
  vpc::Q7Controller* nic_ = nullptr;
  Symbols symbols_{};
  uint16_t segment_ = 0;
  uint8_t packet_vector_ = 0x60;
  int irq_ = 11;
  FarAddress line_vector_before_;
  uint16_t arenas_[int(Use::Count)] = {};
  bool netware_ = false, no_promisc_ = false, ieee_ = false, delayed_ = false;
  bool removed_ = false;
  int image_range_ = -1;

  // The model.
  std::array<ModelHandle, api::HANDLE_COUNT> handles_{};
  uint16_t hw_mode_ = 0;
  std::vector<MacAddress> mcast_;
  MacAddress station_{}, perm_{};
  uint64_t delivered_ = 0, bytes_in_ = 0, refusals_ = 0;
  std::deque<SentFrame> tx_;       // accepted (or being sent), not yet reclaimed
  uint64_t packets_out_ = 0, errors_out_ = 0, bytes_out_ = 0;  // as the model expects
  Delivery delivery_;
  uint32_t last_sequence_ = 0;
  bool sequence_seen_ = false;
  FarAddress receivers_[kReceivers];
  FarAddress completion_;
  // The as_send_pkt in progress: the frame the upcall must get, and whether it came.
  struct AsSend {
    FarAddress frame;
    uint16_t ss = 0;
    int upcalls = 0;
  };
  std::vector<AsSend> as_sends_;
  int completion_nesting_ = 0;
  // The burst in flight.
  std::vector<InjectedFrame> injected_;  // every frame of the episode, by sequence
  uint64_t burst_end_index_ = 0, burst_arrived_ = 0, burst_size_ = 0;
  struct Baseline {
    api::Statistics stats;
    vpc::Q7Counters nic;
    uint64_t delivered, refusals, bad_status;
  } burst_base_{};
  uint64_t bad_status_requested_ = 0;
  uint64_t calls_left_ = 0, frames_left_ = 0;
};

class Campaign {
 public:
  explicit Campaign(const CampaignOptions& options) : options_(options), random_(options.seed) {
    figures_.seed = options.seed;
  }
  Figures Run();
  void Fail(const std::string& what) {
    figures_.model_mismatches++;
    if (figures_.failures.size() < options_.max_failures) figures_.failures.push_back(what);
  }
  bool Stopped() const { return figures_.failures.size() >= options_.max_failures; }
  const CampaignOptions& options() const { return options_; }
  Figures& figures() { return figures_; }

 private:
  CampaignOptions options_;
  Random random_;
  Figures figures_;
};

// ---- Episode: set-up

Episode::Episode(Campaign& campaign, Random& random, uint64_t number)
    : campaign_(campaign), random_(random), number_(number) {}

Episode::~Episode() {
  // The controller detaches from the wire as the machine goes; the wire has no events pending.
  machine_.reset();
  wire_.reset();
}

void Episode::Fail(const std::string& what) {
  char where[64];
  std::snprintf(where, sizeof where, "seed %llu episode %llu: ", (unsigned long long)campaign_.figures().seed,
                (unsigned long long)number_);
  campaign_.Fail(where + what);
}

std::string Hex(uint32_t value, int digits = 4) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

bool Episode::Install() {
  vpc::MachineConfig config;
  config.program_path = {campaign_.options().driver_dir};
  config.instruction_limit = 400'000'000;
  config.vds = random_.chance(0.3) ? vpc::VdsMode::Present : vpc::VdsMode::Absent;
  machine_ = std::make_unique<vpc::Machine>(config);
  // A PCI BIOS that changes every register it may, now and then.
  if (random_.chance(0.3)) {
    machine_->pci_bios_faults().clobber_registers = true;
    campaign_.figures().faults["installation with a PCI BIOS that clobbers its registers"]++;
  }
  static const int kLines[] = {3, 5, 9, 10, 11, 15};
  irq_ = kLines[random_.below(6)];
  vpc::Q7Config q7;
  q7.interrupt_line = uint8_t(irq_);
  q7.phy.link_up_delay = random_.range(1, 20) * vpc::kMillisecond;
  static const vpc::LinkSpeed kSpeeds[] = {vpc::LinkSpeed::Mbps10, vpc::LinkSpeed::Mbps100, vpc::LinkSpeed::Mbps1000};
  q7.phy.partner.speed = kSpeeds[random_.below(3)];
  q7.phy.partner.full_duplex = random_.chance(0.7);
  if (random_.chance(0.5)) q7.eeprom_address = MacAddress{0x00, 0x11, 0x22, random_.byte(), random_.byte(), random_.byte()};
  nic_ = &machine_->emplace_device<vpc::Q7Controller>(kLocation, irq_, q7);
  nic_->set_access_log(false);
  vpc::WireSettings wire_settings;
  wire_settings.pad_short_frames = false;
  wire_settings.keep_log = false;
  wire_ = std::make_unique<vpc::Wire>(&machine_->clock(), wire_settings);
  nic_->connect(*wire_);
  wire_->observe([this](const vpc::WireFrame& f) { OnWire(f.frame); });

  vpc::MapFile map = vpc::Machine::load_map(campaign_.options().driver_dir + "/q7.map");
  if (!map.valid()) {
    Fail("no q7.map in " + campaign_.options().driver_dir);
    return false;
  }
  symbols_ = {uint16_t(map.at("driver_state")), uint16_t(map.at("isr_busy")), uint16_t(map.at("stack_free_top")),
              uint16_t(map.at("__resident_end")), uint16_t(map.at("__stack_bottom")), uint16_t(map.at("ApiEntry")),
              uint16_t(map.at("HwIsr"))};

  static const uint8_t kVectors[] = {0x60, 0x61, 0x65, 0x69, 0x7B, 0x7E};
  packet_vector_ = kVectors[random_.below(6)];
  machine_->watch_packet_interface(packet_vector_);
  netware_ = random_.chance(0.3);
  no_promisc_ = random_.chance(0.2);
  ieee_ = random_.chance(0.2);
  delayed_ = random_.chance(0.2);
  std::string options;
  if (netware_) options += "-n ";
  if (no_promisc_) options += "-p ";
  if (ieee_) options += "-i ";
  if (delayed_) options += "-d ";
  if (random_.chance(0.1)) options += "-w ";
  char vector_text[8];
  std::snprintf(vector_text, sizeof vector_text, "0x%02x", packet_vector_);
  options += vector_text;
  bool given_address = random_.chance(0.2);
  if (given_address) options += " ff 02" + Hex(random_.dword(), 8) + Hex(random_.byte(), 2);
  line_vector_before_ = machine_->vector(LineVector(irq_));
  vpc::ProgramResult result = machine_->run("q7 " + options);
  if (!result.resident) {
    Fail("q7 " + options + " did not stay resident: " + result.output + machine_->reports_text());
    return false;
  }
  segment_ = result.psp;
  image_range_ = machine_->count_range(uint32_t(segment_) * 16 + 0x100, uint32_t(segment_) * 16 + symbols_.resident_end);
  campaign_.figures().episodes++;

  for (uint16_t& arena : arenas_) {
    Registers in = machine_->client_registers();
    in.eax = 0x4800;
    in.ebx = kArenaParagraphs;
    Registers out = machine_->call_interrupt(0x21, in);
    if (out.carry()) {
      Fail("no arena: DOS refused " + Hex(kArenaParagraphs) + " paragraphs");
      return false;
    }
    arena = out.ax();
  }

  for (int i = 0; i < kReceivers; ++i)
    receivers_[i] = machine_->host_routine([this, i](Registers& r) { Receiver(i, r); });
  completion_ = machine_->host_routine([this](Registers& r) { Completion(r); });

  if (delayed_) {
    // The first call of any kind brings the board up.
    Registers info = machine_->client_registers();
    info.eax = CallAx(Function::DRIVER_INFO, 0xFF);
    Registers out = machine_->call_interrupt(packet_vector_, info);
    if (out.carry() || out.bx() != 1) Fail("the first driver_info of a delayed bring-up failed");
  }
  api::DriverState s = State();
  std::copy(std::begin(s.perm_addr), std::end(s.perm_addr), perm_.begin());
  std::copy(std::begin(s.station_addr), std::end(s.station_addr), station_.begin());
  if (!(s.flags & api::FLAG_BOARD_READY)) Fail("the board is not up after the installation");
  CheckState("after installation");
  return true;
}

api::DriverState Episode::State() const {
  api::DriverState state;
  machine_->read(uint32_t(segment_) * 16 + symbols_.driver_state, &state, sizeof state);
  return state;
}

void Episode::WriteFar(FarAddress at, const std::vector<uint8_t>& bytes) { machine_->write_bytes(at, bytes); }

std::vector<uint8_t> Episode::ReadFar(FarAddress at, size_t length) const { return machine_->read_bytes(at, length); }

FarAddress Episode::Buffer(Use use, uint32_t length, bool allow_null) {
  std::map<std::string, uint64_t>& faults = campaign_.figures().faults;
  if (allow_null && random_.chance(0.03)) {
    faults["null pointer handed to the driver"]++;
    return {0, 0};
  }
  // A segment whose whole 64 KB lies in the arena, so that any offset (and its wrap) is ours.
  uint16_t segment = uint16_t(arenas_[int(use)] + random_.below(kArenaParagraphs - 0x1000));
  uint16_t offset;
  if (random_.chance(0.15)) {
    offset = uint16_t(0x10000 - random_.range(1, std::max<uint32_t>(1, std::min<uint32_t>(length, 64))));  // wraps
    if (length > uint32_t(0x10000 - offset)) faults["buffer wrapping at the end of its segment"]++;
  } else {
    offset = uint16_t(random_.below(std::max<uint32_t>(1, 0x10000 - std::min<uint32_t>(length, 0xFFFF))));
  }
  return {segment, offset};
}

// ---- Calls

Registers Episode::RandomRegisters(Function function, Use use) {
  const bool nested = use != Use::Call;
  Registers in = machine_->client_registers();
  in.eax = random_.dword();
  in.ebx = random_.dword();
  in.ecx = random_.dword();
  in.edx = random_.dword();
  in.esi = random_.dword();
  in.edi = random_.dword();
  in.ebp = random_.dword();
  in.ds = random_.word();
  in.es = random_.word();
  in.fs = random_.word();
  in.gs = random_.word();
  in.esp = uint32_t(random_.word()) << 16 | 0xFFF0;  // the upper half is the caller's
  // Arithmetic flags and DF as the caller left them; IF either way; never TF.
  in.eflags = 0x0002 | (random_.word() & 0x0CD5);
  if (random_.chance(0.5)) {
    in.eflags |= vpc::cpu_flags::kInterrupt;
    campaign_.figures().faults["call from a caller with interrupts enabled"]++;
  }
  in.set_ah(uint8_t(function));
  // Handles: mostly open ones or just beyond the table.
  uint16_t handle;
  switch (random_.below(4)) {
    case 0: handle = random_.word(); break;
    case 1: handle = uint16_t(random_.range(0, 12)); break;
    default: {
      std::vector<uint16_t> open;
      for (uint16_t h = 0; h < api::HANDLE_COUNT; ++h)
        if (handles_[h].in_use) open.push_back(h);
      handle = open.empty() ? uint16_t(random_.range(0, 10)) : random_.pick(open);
    }
  }
  in.set_bx(handle);
  uint16_t length = random_.length();
  in.set_cx(length);
  auto set_ds_si = [&](uint32_t size) {
    FarAddress at = Buffer(use, size, !nested);
    in.ds = at.segment;
    in.set_si(at.offset);
    return at;
  };
  auto set_es_di = [&](uint32_t size) {
    FarAddress at = Buffer(use, size, !nested);
    in.es = at.segment;
    in.set_di(at.offset);
    return at;
  };
  auto random_bytes = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = random_.byte();
    return b;
  };
  switch (function) {
    case Function::DRIVER_INFO:
      if (random_.chance(0.5)) in.set_al(0xFF);
      break;
    case Function::ACCESS_TYPE: {  // access_type
      static const uint8_t kClasses[] = {1, 1, 1, 11, 11, 1, 11, 0, 2, 12, 255};
      in.set_al(kClasses[random_.below(sizeof kClasses)]);
      static const uint16_t kTypes[] = {0xFFFF, 0x00FF, 0xFFFF, 0xFFFF, 0x0001};
      in.set_bx(kTypes[random_.below(sizeof kTypes / sizeof kTypes[0])]);
      in.set_dl(random_.chance(0.9) ? 0 : random_.byte());
      static const std::vector<std::vector<uint8_t>> kPacketTypes = {
          {0x08, 0x00}, {0x08, 0x06}, {0x81, 0x37}, {0x81, 0x38}, {0xE0, 0xE0}, {0xAA, 0xAA, 0x03}, {0x86, 0xDD}};
      std::vector<uint8_t> type;
      uint16_t type_length;
      if (random_.chance(0.15)) {
        type_length = 0;
      } else if (random_.chance(0.7)) {
        type = random_.pick(kPacketTypes);
        type_length = uint16_t(type.size());
      } else {
        type_length = random_.chance(0.8) ? uint16_t(random_.range(1, 9)) : random_.length();
        type = random_bytes(std::min<uint16_t>(type_length, 16));
      }
      in.set_cx(type_length);
      FarAddress at = set_ds_si(type_length);
      if (!(at == FarAddress{})) WriteFar(at, type);
      if (random_.chance(0.08)) {
        in.es = 0;
        in.set_di(0);
      } else {
        FarAddress r = receivers_[random_.below(kReceivers)];
        in.es = r.segment;
        in.set_di(r.offset);
      }
      break;
    }
    case Function::SEND_PKT:
    case Function::AS_SEND_PKT: {  // send_pkt, as_send_pkt
      if (random_.chance(0.8)) in.set_cx(uint16_t(random_.range(14, 1514)));
      uint16_t n = in.cx();
      FarAddress at = set_ds_si(n);
      if (!(at == FarAddress{}) && n <= 2048) {
        std::vector<uint8_t> frame = random_bytes(n);
        if (n >= 14 && random_.chance(0.5)) {
          static const uint16_t kTypes[] = {0x0800, 0x0806, 0x8137, 0x8138, 0x0040};
          vpc::PutBe16(frame.data() + 12, kTypes[random_.below(5)]);
        }
        WriteFar(at, frame);
      }
      if (function == Function::AS_SEND_PKT) {
        if (random_.chance(0.1)) {
          in.es = 0;
          in.set_di(0);
        } else {
          in.es = completion_.segment;
          in.set_di(completion_.offset);
        }
      }
      break;
    }
    case Function::GET_ADDRESS:
      set_es_di(in.cx());
      break;
    case Function::SET_RCV_MODE: {  // set_rcv_mode: mostly modes that keep frames coming
      static const uint16_t kModes[] = {3, 3, 4, 5, 6, 6, 2, 1, 0, 7};
      in.set_cx(random_.chance(0.9) ? kModes[random_.below(10)] : random_.word());
      break;
    }
    case Function::SET_MULTICAST_LIST: {  // set_multicast_list
      if (random_.chance(0.7)) in.set_cx(uint16_t(6 * random_.range(0, 17)));
      FarAddress at = set_es_di(in.cx());
      if (!(at == FarAddress{})) {
        std::vector<uint8_t> list = random_bytes(std::min<uint16_t>(in.cx(), 102));
        for (size_t i = 0; i + 6 <= list.size(); i += 6) {
          if (random_.chance(0.7)) list[i] |= 1;  // mostly group addresses
          if (random_.chance(0.3)) list[i] = 0x01, list[i + 1] = 0x00, list[i + 2] = 0x5E;
        }
        WriteFar(at, list);
      }
      break;
    }
    case Function::SET_ADDRESS: {  // set_address
      if (random_.chance(0.7)) in.set_cx(6);
      FarAddress at = set_es_di(6);
      if (!(at == FarAddress{})) {
        std::vector<uint8_t> address = random_bytes(6);
        if (random_.chance(0.7)) address[0] &= 0xFE;
        if (random_.chance(0.1)) address = {0, 0, 0, 0, 0, 0};
        WriteFar(at, address);
      }
      break;
    }
    default:
      break;
  }
  return in;
}

int Episode::OpenHandles() const {
  int n = 0;
  for (const ModelHandle& h : handles_) n += h.in_use;
  return n;
}

void Episode::RandomCall() {
  Function function;
  if (random_.chance(0.1) && OpenHandles() < 4)
    function = Function::ACCESS_TYPE;  // keep a few handles open, so that frames find receivers
  else if (random_.chance(0.85))
    function = kFunctions[random_.below(sizeof kFunctions)];
  else
    function = Function(random_.byte());  // 0, 8, 9, 12-19, 26-255 among them
  Registers in = RandomRegisters(function);
  // With frames in flight, a reset or a removal would lose them uncounted; the accounting of
  // the burst needs them all, so those two wait for a quiet wire.
  if (BurstOpen() && (function == Function::TERMINATE || function == Function::RESET_INTERFACE))
    in.set_ah(uint8_t(Function::GET_STATISTICS));
  Call(in, false);
}

// What the call must return, from the model; fills OUT with the expected registers.
ErrorCode Episode::Predict(const Registers& in, Registers& out) {
  out = in;
  api::DriverState s = State();
  Function function = Function(in.ah());
  auto in_use = [&](uint16_t h) { return h < api::HANDLE_COUNT && handles_[h].in_use; };
  auto send_result = [&]() -> ErrorCode {
    if (in.cx() > hw::TX_MAX_FRAME || !s.link_up || !(s.flags & api::FLAG_BOARD_READY)) return ErrorCode::CANT_SEND;
    return ErrorCode::SUCCESS;
  };
  switch (function) {
    case Function::DRIVER_INFO:
      out.set_bx(1);
      out.set_cx(uint16_t((ieee_ ? 11 : 1) << 8));
      out.set_dx(0x00FF);
      out.ds = segment_;
      out.set_si(uint16_t(symbols_.driver_state + offsetof(api::DriverState, driver_name)));
      out.set_al(in.al() & 6);
      return ErrorCode::SUCCESS;
    case Function::ACCESS_TYPE: {
      uint8_t c = in.al();
      if (c != 1 && c != 11) return ErrorCode::NO_CLASS;
      if (in.bx() != 0xFFFF && in.bx() != 0x00FF) return ErrorCode::NO_TYPE;
      if (in.dl() != 0) return ErrorCode::NO_NUMBER;
      if (in.cx() > api::TYPE_CAPACITY) return ErrorCode::BAD_TYPE;
      std::vector<uint8_t> type = ReadFar({in.ds, in.si()}, in.cx());
      int chosen = -1;
      for (int h = 0; h < api::HANDLE_COUNT; ++h) {
        if (!handles_[h].in_use) {
          chosen = h;
          continue;
        }
        if (handles_[h].if_class == c && handles_[h].type == type) return ErrorCode::TYPE_INUSE;
      }
      if (chosen < 0) return ErrorCode::NO_SPACE;
      out.set_ax(uint16_t(chosen));
      return ErrorCode::SUCCESS;
    }
    case Function::RELEASE_TYPE:
      return in_use(in.bx()) ? ErrorCode::SUCCESS : ErrorCode::BAD_HANDLE;
    case Function::SEND_PKT:
      return send_result();
    case Function::TERMINATE:
      if (!in_use(in.bx())) return ErrorCode::BAD_HANDLE;
      return OpenHandles() > 1 ? ErrorCode::CANT_TERMINATE : ErrorCode::SUCCESS;
    case Function::GET_ADDRESS:
      if (in.cx() < 6) return ErrorCode::NO_SPACE;
      out.set_cx(6);
      return ErrorCode::SUCCESS;
    case Function::RESET_INTERFACE:
      if (!in_use(in.bx())) return ErrorCode::BAD_HANDLE;
      return OpenHandles() > 1 ? ErrorCode::CANT_RESET : ErrorCode::SUCCESS;
    case Function::GET_PARAMETERS:
      out.es = segment_;
      out.set_di(uint16_t(symbols_.driver_state + offsetof(api::DriverState, param_block)));
      return ErrorCode::SUCCESS;
    case Function::AS_SEND_PKT:
      return send_result();
    case Function::SET_RCV_MODE:
      if (!in_use(in.bx())) return ErrorCode::BAD_HANDLE;
      if (in.cx() < 1 || in.cx() > 6) return ErrorCode::BAD_MODE;
      return ErrorCode::SUCCESS;
    case Function::GET_RCV_MODE:
      if (!in_use(in.bx())) return ErrorCode::BAD_HANDLE;
      out.set_ax(handles_[in.bx()].mode);
      return ErrorCode::SUCCESS;
    case Function::SET_MULTICAST_LIST:
      if (in.cx() % 6) return ErrorCode::BAD_ADDRESS;
      if (in.cx() > 96) return ErrorCode::NO_SPACE;
      return ErrorCode::SUCCESS;
    case Function::GET_MULTICAST_LIST:
      out.es = segment_;
      out.set_di(uint16_t(symbols_.driver_state + offsetof(api::DriverState, mcast_list)));
      out.set_cx(uint16_t(6 * mcast_.size()));
      return ErrorCode::SUCCESS;
    case Function::GET_STATISTICS:
      out.ds = segment_;
      out.set_si(uint16_t(symbols_.driver_state + offsetof(api::DriverState, statistics)));
      return ErrorCode::SUCCESS;
    case Function::SET_ADDRESS: {
      if (OpenHandles() > 1) return ErrorCode::CANT_SET;
      if (in.cx() != 6) return ErrorCode::BAD_ADDRESS;
      std::vector<uint8_t> a = ReadFar({in.es, in.di()}, 6);
      if (std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; }) || (a[0] & 1))
        return ErrorCode::BAD_ADDRESS;
      return ErrorCode::SUCCESS;
    }
    default:
      return ErrorCode::BAD_COMMAND;
  }
}

// The NetWare conversion of an outgoing frame, as the caller's buffer must show it.
void ConvertOutgoing(std::vector<uint8_t>& frame) {
  if (frame.size() < 18 || frame.size() > hw::TX_MAX_FRAME || frame[12] != 0x81 || frame[13] != 0x37) return;
  uint16_t ipx = vpc::GetBe16(frame.data() + 16);
  vpc::PutBe16(frame.data() + 12, uint16_t((ipx + 1) & ~1u));
}

bool Episode::Call(Registers in, bool nested) {
  Figures& fig = campaign_.figures();
  Registers expected;
  ErrorCode result = Predict(in, expected);
  Function function = Function(in.ah());
  if (result != ErrorCode::SUCCESS) {
    expected.set_dh(uint8_t(result));
    expected.eflags |= vpc::cpu_flags::kCarry;
  } else {
    expected.eflags &= ~vpc::cpu_flags::kCarry;
  }
  // What the buffers must hold afterwards, and the frame a send queues.
  bool sends = (function == Function::SEND_PKT || function == Function::AS_SEND_PKT) && in.cx() <= 2048;
  std::vector<uint8_t> frame;
  FarAddress frame_at{in.ds, in.si()};
  if (sends) {
    frame = ReadFar(frame_at, in.cx());
    if (netware_) ConvertOutgoing(frame);
    if (result == ErrorCode::SUCCESS) tx_.push_back(SentFrame{frame});
  }
  std::vector<uint8_t> ivt_before;
  if (function == Function::GET_ADDRESS && in.es == 0 && in.di() < 0x400) ivt_before = ReadFar({0, 0}, 0x400);
  std::vector<uint8_t> address_buffer_before;
  if (function == Function::GET_ADDRESS) address_buffer_before = ReadFar({in.es, in.di()}, std::min<uint16_t>(in.cx(), 64));
  if (function == Function::AS_SEND_PKT && result == ErrorCode::SUCCESS && !(FarAddress{in.es, in.di()} == FarAddress{}))
    as_sends_.push_back(AsSend{frame_at, in.ss});
  else if (function == Function::AS_SEND_PKT)
    as_sends_.push_back(AsSend{{0xFFFF, 0xFFFF}, in.ss});  // no upcall may come

  // A caller that had interrupts enabled takes them as the call returns, before the model has
  // seen the answer: a receiver called then must find the call's effects already there.
  size_t depth_in_calls = pending_effects_.size();
  pending_effects_.push_back([this, in, expected] { Effects(in, expected); });
  Registers out = machine_->call_interrupt(packet_vector_, in);
  if (nested)
    fig.nested_calls++;
  else
    fig.calls++;
  uint8_t code = out.carry() ? out.dh() : 0;
  fig.calls_by_result[code < 16 ? code : 15]++;

  char name[48];
  std::snprintf(name, sizeof name, "function %u (%s)", unsigned(function), nested ? "nested" : "client");
  CheckRegisters(out, expected, name);

  if (function == Function::AS_SEND_PKT) {
    AsSend done = as_sends_.back();
    as_sends_.pop_back();
    bool upcall_expected = result == ErrorCode::SUCCESS && !(FarAddress{in.es, in.di()} == FarAddress{});
    if (done.upcalls != (upcall_expected ? 1 : 0))
      Fail(std::string(name) + ": " + std::to_string(done.upcalls) + " completion upcalls");
  }
  if (sends) {
    std::vector<uint8_t> now = ReadFar(frame_at, in.cx());
    if (now != frame && !(frame_at == FarAddress{}))
      Fail(std::string(name) + ": the caller's frame holds other bytes than the conversion gives");
    if (result != ErrorCode::SUCCESS && !out.carry()) {
      // Accepted against the model: the model learns it, so one mismatch is one failure.
      tx_.push_back(SentFrame{frame});
    } else if (result == ErrorCode::SUCCESS && out.carry()) {
      auto it = std::find_if(tx_.rbegin(), tx_.rend(), [&](const SentFrame& f) { return f.bytes == frame; });
      if (it != tx_.rend()) tx_.erase(std::next(it).base());
    }
    if (!out.carry()) fig.frames_sent++;
  }
  if (function == Function::GET_ADDRESS) {
    std::vector<uint8_t> expected_buffer = address_buffer_before;
    if (!out.carry())
      for (size_t i = 0; i < 6 && i < expected_buffer.size(); ++i) expected_buffer[i] = station_[i];
    if (ReadFar({in.es, in.di()}, expected_buffer.size()) != expected_buffer)
      Fail(std::string(name) + ": the buffer does not hold the station address and nothing else");
    if (!ivt_before.empty()) WriteFar({0, 0}, ivt_before);
  }
  bool settled = !pending_effects_.back();
  pending_effects_.resize(depth_in_calls);
  if (!settled) Effects(in, out);
  if (function == Function::TERMINATE && !out.carry()) {
    removed_ = true;
    campaign_.figures().removals++;
    CheckRemoval();
    return true;
  }
  if (!nested) CheckState(name);
  return !out.carry();
}

void Episode::Effects(const Registers& in, const Registers& out) {
  if (Function(in.ah()) == Function::TERMINATE && out.carry() && out.dh() == uint8_t(ErrorCode::CANT_TERMINATE) && in.bx() < api::HANDLE_COUNT)
    handles_[in.bx()].in_use = false;  // released before the refusal
  if (out.carry()) return;
  if (Function(in.ah()) == Function::RESET_INTERFACE) {
    // The restart drops what was queued and not yet reclaimed; what a send made from a receiver
    // reclaimed before the call is in the driver's counters already.
    AccountTransmits(State(), "before reset_interface: ");
    tx_.clear();
  }
  ApplySuccess(in, out);
}

void Episode::ApplySuccess(const Registers& in, const Registers& out) {
  switch (Function(in.ah())) {
    case Function::ACCESS_TYPE: {
      ModelHandle& h = handles_[out.ax()];
      h.in_use = true;
      h.if_class = in.al();
      h.type = ReadFar({in.ds, in.si()}, in.cx());
      h.receiver = {in.es, in.di()};
      h.mode = 3;
      break;
    }
    case Function::RELEASE_TYPE:
    case Function::TERMINATE:
      handles_[in.bx()].in_use = false;
      return;
    case Function::RESET_INTERFACE:
      mcast_.clear();
      handles_[in.bx()].mode = 3;
      station_ = perm_;
      return;
    case Function::SET_RCV_MODE:
      handles_[in.bx()].mode = in.cx();
      break;
    case Function::SET_MULTICAST_LIST: {
      mcast_.clear();
      std::vector<uint8_t> list = ReadFar({in.es, in.di()}, in.cx());
      for (size_t i = 0; i + 6 <= list.size(); i += 6) {
        MacAddress a;
        std::copy(list.begin() + long(i), list.begin() + long(i) + 6, a.begin());
        mcast_.push_back(a);
      }
      return;
    }
    case Function::SET_ADDRESS: {
      std::vector<uint8_t> a = ReadFar({in.es, in.di()}, 6);
      std::copy(a.begin(), a.end(), station_.begin());
      return;
    }
    default:
      return;
  }
  // access_type and set_rcv_mode recompute the mode in force; release_type does not.
  uint16_t highest = 0;
  for (const ModelHandle& h : handles_)
    if (h.in_use) highest = std::max(highest, h.mode);
  hw_mode_ = highest;
}

void Episode::CheckRegisters(const Registers& out, const Registers& expected, const char* name) {
  auto field = [&](const char* what, uint32_t got, uint32_t want) {
    if (got != want) Fail(std::string(name) + ": " + what + " = " + Hex(got, 8) + ", expected " + Hex(want, 8));
  };
  field("EAX", out.eax, expected.eax);
  field("EBX", out.ebx, expected.ebx);
  field("ECX", out.ecx, expected.ecx);
  field("EDX", out.edx, expected.edx);
  field("ESI", out.esi, expected.esi);
  field("EDI", out.edi, expected.edi);
  field("EBP", out.ebp, expected.ebp);
  field("ESP", out.esp, expected.esp);
  field("DS", out.ds, expected.ds);
  field("ES", out.es, expected.es);
  field("FS", out.fs, expected.fs);
  field("GS", out.gs, expected.gs);
  field("SS", out.ss, expected.ss);
  field("FLAGS", out.eflags & 0xFFFF, (expected.eflags & 0xFFFF) | 0x0002);
}

// ---- Upcalls

void Episode::Clobber(Registers& r, bool keep_es_di) {
  r.eax = random_.dword();
  r.ebx = random_.dword();
  r.ecx = random_.dword();
  r.edx = random_.dword();
  r.esi = random_.dword();
  r.ds = random_.word();
  r.fs = random_.word();
  r.gs = random_.word();
  if (!keep_es_di) {
    r.edi = random_.dword();
    r.es = random_.word();
  }
  // Any flags, direction included; interrupts enabled now and then, as some receivers do.
  r.eflags = 0x0002 | (random_.word() & 0x0CD5) | (random_.chance(0.1) ? vpc::cpu_flags::kInterrupt : 0);
  std::map<std::string, uint64_t>& faults = campaign_.figures().faults;
  faults["upcall returning with every register it may change clobbered"]++;
  if (r.eflags & vpc::cpu_flags::kInterrupt) faults["upcall returning with interrupts enabled"]++;
}

// The routine's far return address, moved up over the FLAGS word so that the far return of
// the host routine's stub ends exactly as an interrupt return would.
void Episode::ReturnByIret(Registers& r) {
  campaign_.figures().faults["receiver returning by IRET"]++;
  FarAddress sp{r.ss, r.sp()};
  uint16_t ip = machine_->read16(sp), cs = machine_->read16(sp + 2), flags = machine_->read16(sp + 4);
  machine_->write16(sp + 2, ip);
  machine_->write16(sp + 4, cs);
  r.set_sp(uint16_t(r.sp() + 2));
  r.eflags = flags | 0x0002;
}

void Episode::MaybeNestedCall(Registers& r, int depth) {
  if (depth > 1 || !random_.chance(0.2)) return;
  // From a receiver the calls of the issue; from a completion upcall as_send_pkt as well, which
  // nests on the caller's stack below the live part of the private stack.
  static const Function kNested[] = {Function::SEND_PKT, Function::RELEASE_TYPE, Function::ACCESS_TYPE,
                                     Function::GET_STATISTICS, Function::AS_SEND_PKT};
  Function function = kNested[random_.below(depth == 0 ? 4 : 5)];
  Registers in = RandomRegisters(function, depth == 0 ? Use::FromReceiver : Use::FromCompletion);
  in.ss = r.ss;
  in.esp = r.esp;
  Call(in, true);
}

void Episode::Receiver(int id, Registers& r) {
  Figures& fig = campaign_.figures();
  fig.upcalls++;
  FarAddress self = receivers_[id];
  if (!pending_effects_.empty() && pending_effects_.back()) {
    auto effects = std::move(pending_effects_.back());
    pending_effects_.back() = nullptr;
    effects();
  }
  char name[40];
  std::snprintf(name, sizeof name, "receiver %d, %s call", id, r.ax() == 0 ? "first" : "second");
  if (r.interrupts_enabled()) Fail(std::string(name) + ": interrupts enabled");
  if (r.ss != segment_) Fail(std::string(name) + ": not on the driver's stack (SS " + Hex(r.ss) + ")");
  else if (r.sp() < symbols_.stack_bottom + 1024)
    Fail(std::string(name) + ": less than 1 KB of stack left (SP " + Hex(r.sp()) + ")");
  if (r.ax() == 0) {
    if (!r.carry()) Fail(std::string(name) + ": carry clear");
    if (delivery_.open) Fail(std::string(name) + ": the previous frame's second call never came");
    if (r.bx() >= api::HANDLE_COUNT || !handles_[r.bx()].in_use || !(handles_[r.bx()].receiver == self))
      Fail(std::string(name) + ": handle " + std::to_string(r.bx()) + " is not this receiver's");
    if (r.cx() < 44 || r.cx() > 1532) Fail(std::string(name) + ": length " + std::to_string(r.cx()));
    delivery_.open = true;
    delivery_.handle = r.bx();
    delivery_.length = r.cx();
    delivery_.table = handles_;
    MaybeNestedCall(r, 0);
    bool refuse = random_.chance(0.15);
    FarAddress answer{0, 0};
    if (!refuse) {
      answer = Buffer(Use::Answer, r.cx(), false);
      // What lies in the buffer before: nothing of it but the frame may change.
      std::vector<uint8_t> canary(r.cx(), 0xC5);
      WriteFar(answer, canary);
    } else {
      refusals_++;
      fig.refused++;
      fig.faults["receiver refusing a frame"]++;
      delivery_.open = false;
    }
    delivery_.answer = answer;
    if (random_.chance(0.5)) Clobber(r, true);
    r.es = answer.segment;
    r.set_di(answer.offset);
  } else if (r.ax() == 1) {
    if (r.carry()) Fail(std::string(name) + ": carry set");
    if (!delivery_.open) {
      Fail(std::string(name) + ": no first call answered with a buffer before it");
    } else {
      delivery_.open = false;
      if (r.bx() != delivery_.handle || r.cx() != delivery_.length || !(FarAddress{r.ds, r.si()} == delivery_.answer))
        Fail(std::string(name) + ": BX, CX or DS:SI differ from the first call");
      if (!(handles_[delivery_.handle].receiver == self))
        Fail(std::string(name) + ": made to another receiver than the handle's");
      std::vector<uint8_t> got = ReadFar(delivery_.answer, r.cx());
      uint32_t sequence = got.size() >= 4 ? uint32_t(got[got.size() - 4]) | uint32_t(got[got.size() - 3]) << 8 |
                                                uint32_t(got[got.size() - 2]) << 16 | uint32_t(got[got.size() - 1]) << 24
                                          : 0;
      if (sequence >= injected_.size() || injected_[sequence].bytes.size() != got.size()) {
        Fail(std::string(name) + ": a frame that was never injected (length " + std::to_string(got.size()) + ")");
      } else {
        if (sequence_seen_ && sequence <= last_sequence_)
          Fail(std::string(name) + ": frame " + std::to_string(sequence) + " after frame " + std::to_string(last_sequence_));
        last_sequence_ = sequence;
        sequence_seen_ = true;
        // The frame as the receiver must get it, and the handle that must have got it.
        Frame expected = injected_[sequence].bytes;
        uint8_t frame_class = vpc::GetBe16(expected.data() + 12) <= 1500 ? 11 : 1;
        size_t type_at = frame_class == 11 ? 14 : 12;
        if (netware_) {
          if (frame_class == 11 && expected[14] == 0xFF && expected[15] == 0xFF) {
            expected[12] = 0x81, expected[13] = 0x37, frame_class = 1, type_at = 12;
          } else if (frame_class == 1 && expected[12] == 0x81 && expected[13] == 0x37) {
            expected[13] = 0x38;
          }
        }
        if (got != expected) Fail(std::string(name) + ": frame " + std::to_string(sequence) + " arrived changed");
        int want = -1;
        for (int h = api::HANDLE_COUNT - 1; h >= 0 && want < 0; --h) {
          const ModelHandle& m = delivery_.table[h];
          if (!m.in_use || m.receiver == FarAddress{}) continue;
          if (m.type.empty()) {
            if (m.if_class == 11 && frame_class != 11) continue;
          } else if (m.if_class != frame_class || type_at + m.type.size() > expected.size() ||
                     !std::equal(m.type.begin(), m.type.end(), expected.begin() + long(type_at))) {
            continue;
          }
          want = h;
        }
        if (want != int(delivery_.handle))
          Fail(std::string(name) + ": frame " + std::to_string(sequence) + " went to handle " +
               std::to_string(delivery_.handle) + ", expected " + std::to_string(want));
      }
      delivered_++;
      bytes_in_ += r.cx();
      fig.delivered++;
    }
    MaybeNestedCall(r, 0);
    if (random_.chance(0.5)) Clobber(r, false);
  } else {
    Fail(std::string(name) + ": AX = " + Hex(r.ax()));
  }
  if (random_.chance(0.4)) ReturnByIret(r);
}

void Episode::Completion(Registers& r) {
  campaign_.figures().upcalls++;
  if (as_sends_.empty()) {
    Fail("a completion upcall outside as_send_pkt");
    return;
  }
  AsSend& s = as_sends_.back();
  s.upcalls++;
  if (r.ax() != 0) Fail("completion upcall: AX = " + Hex(r.ax()));
  if (!(FarAddress{r.es, r.di()} == s.frame)) Fail("completion upcall: ES:DI is not the frame");
  if (r.ss != s.ss) Fail("completion upcall: not on the caller's stack");
  if (r.interrupts_enabled()) Fail("completion upcall: interrupts enabled");
  // One level: a call made from here may be an as_send_pkt whose own upcall comes here again,
  // and must not call once more (its buffers would meet this one's).
  if (completion_nesting_ == 0) {
    completion_nesting_++;
    MaybeNestedCall(r, 1);
    completion_nesting_--;
  }
  if (random_.chance(0.5)) Clobber(r, false);
}

// ---- The wire

bool Episode::BurstOpen() const { return burst_size_ != 0; }

void Episode::StartBurst() {
  Figures& fig = campaign_.figures();
  uint64_t n = std::min<uint64_t>(frames_left_, random_.chance(0.7) ? random_.range(1, 40) : random_.range(1, 1000));
  if (n == 0) return;
  frames_left_ -= n;
  // Mostly with receivers waiting: a few registrations of types that frames carry.
  for (int tries = 0; tries < 4 && OpenHandles() < 3 && random_.chance(0.8); ++tries) {
    Registers in = RandomRegisters(Function::ACCESS_TYPE);
    in.set_al(random_.chance(0.7) ? 1 : 11);
    in.set_bx(0xFFFF);
    in.set_dl(0);
    calls_left_ -= std::min<uint64_t>(calls_left_, 1);
    Call(in, false);
  }
  api::DriverState s = State();
  burst_base_ = {s.statistics, nic_->counters(), delivered_, refusals_, bad_status_requested_};
  burst_size_ = n;
  burst_arrived_ = 0;

  vpc::VirtualTime t = machine_->now() + random_.range(1, 200) * vpc::kMicrosecond;
  std::vector<const ModelHandle*> open;
  for (const ModelHandle& h : handles_)
    if (h.in_use && h.type.size() <= 8) open.push_back(&h);
  for (uint64_t i = 0; i < n; ++i) {
    size_t length;
    uint32_t kind = random_.below(100);
    bool malformed = false;
    if (kind < 4) {
      length = random_.range(1, 43), malformed = true;  // too short to be a frame
    } else if (kind < 7) {
      length = random_.range(1519, 1600), malformed = true;  // longer than the controller takes
    } else {
      length = random_.chance(0.5) ? random_.range(44, 128) : random_.range(44, 1514);
    }
    Frame f(length);
    for (auto& b : f) b = random_.byte();
    if (length >= 14) {
      uint32_t d = random_.below(10);
      if (d < 5) {
        std::fill(f.begin(), f.begin() + 6, 0xFF);
      } else if (d < 8) {
        std::copy(station_.begin(), station_.end(), f.begin());
      } else if (d < 9 && !mcast_.empty()) {
        const MacAddress& m = random_.pick(mcast_);
        std::copy(m.begin(), m.end(), f.begin());
      } else if (d < 9) {
        f[0] |= 1;  // some multicast address
      }
      uint32_t t2 = random_.below(10);
      if (t2 < 6 && !open.empty()) {
        // Made for one of the open handles: its type where a frame of its class has it.
        const ModelHandle& h = *random_.pick(open);
        size_t at = 12;
        if (h.if_class == 11) {
          vpc::PutBe16(f.data() + 12, uint16_t(random_.range(0, 1500)));
          at = 14;
        } else if (vpc::GetBe16(f.data() + 12) <= 1500) {
          f[12] |= 0x08;  // a type, not a length
        }
        if (at + h.type.size() <= length) std::copy(h.type.begin(), h.type.end(), f.begin() + long(at));
      } else if (t2 < 7) {
        vpc::PutBe16(f.data() + 12, uint16_t(random_.range(0, 1500)));  // IEEE 802.3
        if (length >= 16 && random_.chance(0.3)) f[14] = f[15] = 0xFF;  // raw IPX
        else if (length >= 16 && random_.chance(0.5)) f[14] = f[15] = 0xE0;
      } else if (t2 < 8) {
        vpc::PutBe16(f.data() + 12, 0x8137);
      }
    }
    uint32_t sequence = uint32_t(injected_.size());
    if (length >= 44)
      for (int k = 0; k < 4; ++k) f[length - 4 + k] = uint8_t(sequence >> (8 * k));
    bool bad_status = !malformed && random_.chance(0.1);
    if (malformed || bad_status)
      fig.frames_malformed++;
    else
      fig.frames_good++;
    injected_.push_back({f, sequence});
    size_t index = injected_.size() - 1;
    machine_->clock().schedule(t, [this, index, bad_status] { Inject(index, bad_status); });
    // Back to back at the link's rate, with a pause now and then.
    uint64_t bits = (8 + std::max<size_t>(length, 60) + 4 + 12) * 8;
    t += bits * 1000 / 100 + (random_.chance(0.05) ? random_.range(1, 2000) * vpc::kMicrosecond : 0);
  }
  fig.frames_injected += n;
}

void Episode::Inject(size_t index, bool bad_status) {
  Figures& fig = campaign_.figures();
  if (bad_status) {
    // The next entry written gets an error status or an impossible length.
    vpc::Q7Faults& faults = nic_->faults();
    faults.rx_bad_status_count++;
    bad_status_requested_++;
    if (random_.chance(0.5)) {
      faults.rx_clear_ok = true;
      faults.rx_length.reset();
      fig.faults["receive status with an error"]++;
    } else {
      faults.rx_clear_ok = random_.chance(0.3);
      static const uint16_t kImpossible[] = {0, 4, 47, 1529, 1536, 1537, 2047};
      faults.rx_length = kImpossible[random_.below(7)];
      fig.faults["receive status with an impossible length"]++;
    }
  }
  nic_->frame_from_wire(injected_[index].bytes);
  burst_arrived_++;
}

void Episode::CloseBurst() {
  Figures& fig = campaign_.figures();
  // Everything arrived; let the driver drain the ring.
  for (int i = 0; i < 2000 && (burst_arrived_ < burst_size_ || nic_->ring_state().rx_filled || nic_->ring_state().rx_fifo);
       ++i)
    machine_->advance(200 * vpc::kMicrosecond);
  if (delivery_.open) Fail("a delivery is still open after the burst");
  api::DriverState s = State();
  const vpc::Q7Counters& c = nic_->counters();
  const Baseline& b = burst_base_;
  uint64_t written = c.rx_frames - b.nic.rx_frames;
  uint64_t dropped = c.rx_dropped - b.nic.rx_dropped;
  uint64_t filtered = c.rx_filtered - b.nic.rx_filtered;
  uint64_t off = c.rx_disabled - b.nic.rx_disabled;
  uint64_t too_long = c.rx_too_long - b.nic.rx_too_long;
  uint64_t delivered = s.statistics.packets_in - b.stats.packets_in;
  uint64_t lost = s.statistics.packets_lost - b.stats.packets_lost;
  uint64_t errors = s.statistics.errors_in - b.stats.errors_in;
  uint64_t refused = refusals_ - b.refusals;
  if (delivered != delivered_ - b.delivered)
    Fail("packets_in counts " + std::to_string(delivered) + " frames, the receivers got " +
         std::to_string(delivered_ - b.delivered));
  uint64_t unmatched = lost >= refused ? lost - refused : 0;
  if (lost < refused) Fail("packets_lost is below the frames refused");
  uint64_t accounted = delivered + refused + unmatched + errors + dropped + filtered + off + too_long;
  if (accounted != burst_size_) {
    uint64_t missing = burst_size_ > accounted ? burst_size_ - accounted : 0;
    fig.lost_uncounted += missing;
    Fail("burst of " + std::to_string(burst_size_) + " frames: delivered " + std::to_string(delivered) + " + refused " +
         std::to_string(refused) + " + unmatched " + std::to_string(unmatched) + " + errors " + std::to_string(errors) +
         " + dropped " + std::to_string(dropped) + " + filtered " + std::to_string(filtered) + " + receiver off " +
         std::to_string(off) + " + too long " + std::to_string(too_long) + " = " + std::to_string(accounted));
  }
  if (written != delivered + lost + errors)
    Fail("the ring took " + std::to_string(written) + " frames, the driver counted " +
         std::to_string(delivered + lost + errors));
  uint64_t bad = bad_status_requested_ - b.bad_status - uint64_t(nic_->faults().rx_bad_status_count);
  if (errors < bad) Fail("errors_in " + std::to_string(errors) + " is below the " + std::to_string(bad) + " bad entries");
  fig.unmatched += unmatched;
  fig.errors += errors;
  fig.dropped_ring_full += dropped;
  fig.filtered += filtered;
  fig.receiver_off += off;
  fig.too_long += too_long;
  // A bad status meant for a frame that never reached the ring must not hit a later burst.
  nic_->faults().rx_bad_status_count = 0;
  burst_size_ = 0;
}

void Episode::OnWire(const Frame& frame) {
  campaign_.figures().frames_on_wire++;
  // The controller sends in queue order; frames it refused (too short or long, no link) never
  // appear, and the first one that matches is this one.
  for (SentFrame& f : tx_) {
    if (f.fate != SentFrame::Fate::Queued) continue;
    if (f.bytes == frame) {
      f.fate = SentFrame::Fate::OnWire;
      return;
    }
    f.fate = SentFrame::Fate::Failed;
  }
  Fail("a frame on the wire that no caller queued (" + std::to_string(frame.size()) + " bytes)");
}

// ---- Checks

// Transmit accounting: the statuses reclaimed since the model last looked, against the wire.
void Episode::AccountTransmits(const api::DriverState& s, const std::string& w) {
  uint64_t out_delta = uint64_t(uint32_t(s.statistics.packets_out - uint32_t(packets_out_)));
  uint64_t err_delta = uint64_t(uint32_t(s.statistics.errors_out - uint32_t(errors_out_)));
  uint64_t reclaimed = out_delta + err_delta;
  uint64_t ok = 0, failed = 0, bytes = 0;
  for (uint64_t i = 0; i < reclaimed && !tx_.empty(); ++i) {
    SentFrame f = tx_.front();
    tx_.pop_front();
    if (f.fate == SentFrame::Fate::OnWire) {
      ok++;
      bytes += f.bytes.size();
    } else {
      failed++;
    }
  }
  if (ok != out_delta || failed != err_delta || uint32_t(s.statistics.bytes_out - uint32_t(bytes_out_)) != uint32_t(bytes))
    Fail(w + "transmit counters: +" + std::to_string(out_delta) + " sent, +" + std::to_string(err_delta) +
         " failed; the wire saw " + std::to_string(ok) + " of them, " + std::to_string(failed) + " not");
  packets_out_ = s.statistics.packets_out;
  errors_out_ = s.statistics.errors_out;
  bytes_out_ = s.statistics.bytes_out;
}

void Episode::CheckState(const char* where) {
  if (removed_) return;
  api::DriverState s = State();
  std::string w = std::string(where) + ": ";
  for (uint16_t h = 0; h < api::HANDLE_COUNT; ++h) {
    const api::HandleEntry& e = s.handle_table[h];
    const ModelHandle& m = handles_[h];
    if ((e.in_use != 0) != m.in_use || (e.in_use && e.in_use != 1)) {
      Fail(w + "handle " + std::to_string(h) + " in_use " + std::to_string(e.in_use));
      continue;
    }
    if (!m.in_use) continue;
    if (e.if_class != m.if_class || e.type_len != m.type.size() || e.rcv_mode != m.mode ||
        e.receiver.segment != m.receiver.segment || e.receiver.offset != m.receiver.offset ||
        !std::equal(m.type.begin(), m.type.end(), e.type))
      Fail(w + "handle " + std::to_string(h) + " differs from the model");
  }
  if (s.hw_rcv_mode != hw_mode_) Fail(w + "hw_rcv_mode " + std::to_string(s.hw_rcv_mode) + ", model " + std::to_string(hw_mode_));
  if (s.mcast_count != mcast_.size()) Fail(w + "mcast_count " + std::to_string(s.mcast_count));
  for (size_t i = 0; i < mcast_.size() && i < api::MCAST_CAPACITY; ++i)
    if (!std::equal(mcast_[i].begin(), mcast_[i].end(), s.mcast_list[i])) Fail(w + "multicast list differs");
  if (!std::equal(station_.begin(), station_.end(), s.station_addr)) Fail(w + "station address differs");
  if (s.rx_next >= hw::RX_ENTRY_COUNT || s.rx_mailbox != s.rx_next) Fail(w + "receive ring indices");
  if (s.txd_next % 4 || s.txd_clean % 4 || s.txd_next >= hw::TXD_AREA_SIZE || s.txd_clean >= hw::TXD_AREA_SIZE ||
      s.txs_next >= hw::TXS_ENTRY_COUNT || s.txs_clean >= hw::TXS_ENTRY_COUNT)
    Fail(w + "transmit ring indices");
  if (s.in_startup) Fail(w + "in_startup set");
  if (machine_->read8(Sym(symbols_.isr_busy))) Fail(w + "isr_busy left set");
  if (machine_->read16(Sym(symbols_.stack_free_top)) != symbols_.resident_end) Fail(w + "stack_free_top not back at the top");
  AccountTransmits(s, w);
  uint32_t queued = (s.txs_next - s.txs_clean) & (hw::TXS_ENTRY_COUNT - 1);
  if (queued != tx_.size()) Fail(w + std::to_string(queued) + " frames queued, the model has " + std::to_string(tx_.size()));
  if (s.statistics.packets_in != uint32_t(delivered_) || s.statistics.bytes_in != uint32_t(bytes_in_))
    Fail(w + "packets_in / bytes_in differ from what the receivers got");
  // The controller as the driver must have programmed it.
  if (s.link_up) {
    static const uint32_t kModeBits[] = {0, 0, hw::MAC_RECEIVE_ENABLE, hw::MAC_RECEIVE_ENABLE | hw::MAC_BROADCAST,
                                         hw::MAC_RECEIVE_ENABLE | hw::MAC_BROADCAST,
                                         hw::MAC_RECEIVE_ENABLE | hw::MAC_BROADCAST | hw::MAC_ALL_MULTICAST,
                                         hw::MAC_RECEIVE_ENABLE | hw::MAC_BROADCAST | hw::MAC_ALL_MULTICAST |
                                             hw::MAC_PROMISCUOUS};
    uint32_t mac = hw::MAC_CONTROL_BASE | kModeBits[std::min<uint16_t>(hw_mode_, 6)];
    if (no_promisc_) mac &= ~hw::MAC_PROMISCUOUS;
    if ((s.link_state & 0xF0) == 0x10) mac |= hw::MAC_FULL_DUPLEX;
    uint32_t got = nic_->peek_register(hw::REG_MAC_CONTROL.offset);
    if (got != mac) Fail(w + "MAC control " + Hex(got, 8) + ", expected " + Hex(mac, 8));
  }
  uint32_t hash[2] = {0, 0};
  for (const MacAddress& m : mcast_) {
    unsigned entry = vpc::MulticastHashIndex(m);
    hash[entry / 32] |= 1u << (entry % 32);
  }
  if (nic_->peek_register(hw::REG_MCAST_HASH_0.offset) != hash[0] || nic_->peek_register(hw::REG_MCAST_HASH_1.offset) != hash[1])
    Fail(w + "multicast hash differs from the list");
  uint32_t low = uint32_t(station_[2]) << 24 | uint32_t(station_[3]) << 16 | uint32_t(station_[4]) << 8 | station_[5];
  if (nic_->peek_register(hw::REG_STATION_ADDR_LOW.offset) != low ||
      nic_->peek_register(hw::REG_STATION_ADDR_HIGH.offset) != (uint32_t(station_[0]) << 8 | station_[1]))
    Fail(w + "station address registers differ");
}

bool Episode::CheckRemoval() {
  bool ok = true;
  auto fail = [&](const std::string& what) {
    Fail("after removal: " + what);
    ok = false;
  };
  if (!(machine_->vector(packet_vector_) == FarAddress{})) fail("the packet vector is not null");
  if (!(machine_->vector(LineVector(irq_)) == line_vector_before_)) fail("the line's vector is not restored");
  if (!machine_->blocks_of(segment_).empty()) fail("the driver's memory is still allocated");
  std::string arena = machine_->arena_problems();
  if (!arena.empty()) fail(arena);
  std::string dangling = machine_->dangling_vectors();
  if (!dangling.empty()) fail(dangling);
  for (const vpc::VectorChange& c : machine_->vector_changes())
    if (c.psp == segment_ && c.vector != packet_vector_ && c.vector != LineVector(irq_))
      fail("the driver set vector " + Hex(c.vector, 2));
  return ok;
}

// Ends the episode by removing the driver: its handles released but one, then terminate, or
// the same through `q7 -u`.
void Episode::Remove() {
  if (removed_) return;
  if (BurstOpen()) CloseBurst();
  for (uint16_t h = 0; h < api::HANDLE_COUNT; ++h) {
    if (!handles_[h].in_use) continue;
    Registers in = RandomRegisters(Function::RELEASE_TYPE);
    in.set_bx(h);
    Call(in, false);
  }
  if (random_.chance(0.5)) {
    Registers in = RandomRegisters(Function::ACCESS_TYPE);
    in.set_al(1), in.set_bx(0xFFFF), in.set_dl(0), in.set_cx(0);
    if (Call(in, false)) {
      Registers t = RandomRegisters(Function::TERMINATE);
      t.set_bx(State().reply_handle);
      Call(t, false);
    }
  } else {
    char text[32];
    std::snprintf(text, sizeof text, "q7 -u 0x%02x", packet_vector_);
    vpc::ProgramResult r = machine_->run(text);
    if (r.stdout_text.find("Uninstall completed.") == std::string::npos) {
      Fail(std::string(text) + ": " + r.stdout_text);
    } else {
      removed_ = true;
      campaign_.figures().removals++;
      CheckRemoval();
    }
  }
  if (!removed_) Fail("the driver could not be removed");
}

// ---- The episode's steps

void Episode::Run(uint64_t calls, uint64_t frames) {
  calls_left_ = calls;
  frames_left_ = frames;
  while (!campaign_.Stopped() && !removed_ && (calls_left_ > 0 || frames_left_ > 0 || BurstOpen())) {
    uint32_t step = random_.below(100);
    if (BurstOpen() && burst_arrived_ == burst_size_ && (calls_left_ == 0 || step < 20)) {
      CloseBurst();
    } else if (!BurstOpen() && frames_left_ > 0 && (calls_left_ == 0 || step < 10)) {
      StartBurst();
    } else if (calls_left_ > 0 && step < 90) {
      calls_left_--;
      RandomCall();
    } else if (step < 93 && !BurstOpen()) {
      // A link flap: the cable out for a moment.
      nic_->phy().flap(random_.range(1, 3000) * vpc::kMicrosecond);
      campaign_.figures().faults["link flap"]++;
      machine_->advance(random_.range(1, 30) * vpc::kMillisecond);
    } else {
      machine_->advance(random_.range(1, 500) * vpc::kMicrosecond);
      if (!BurstOpen()) CheckState("after a pause");
    }
  }
  if (!removed_ && !campaign_.Stopped()) Remove();
  Figures& fig = campaign_.figures();
  // The guards, and what the controller saw the driver do wrong.
  for (const vpc::Report& r : machine_->reports()) {
    switch (r.kind) {
      case vpc::ReportKind::CpuFault:
      case vpc::ReportKind::Halted: fig.crashes++; break;
      case vpc::ReportKind::Runaway: fig.hangs++; break;
      case vpc::ReportKind::WriteOutside: fig.stray_writes++; break;
      case vpc::ReportKind::SegmentOverrun: fig.segment_overruns++; break;
      default: fig.other_reports++; break;
    }
  }
  if (!machine_->reports().empty()) Fail("machine reports:\n" + machine_->reports_text());
  fig.violations += nic_->violations().size();
  if (!nic_->violations().empty()) Fail("controller protocol violations:\n" + nic_->violations_text());
  vpc::ExecutionCounts counts = machine_->counts();
  fig.instructions += counts.instructions + counts.rep_iterations;
  fig.driver_instructions += machine_->range_instructions(image_range_);
  fig.virtual_ns += machine_->now();
}

// ---- The campaign

Figures Campaign::Run() {
  uint64_t calls_left = options_.calls, frames_left = options_.frames;
  for (uint64_t number = 1; (calls_left > 0 || frames_left > 0) && !Stopped(); ++number) {
    // Frames go with the calls in the campaign's proportion; an episode ended early by a
    // removal gives back what it did not use.
    uint64_t calls = std::min<uint64_t>(calls_left, random_.range(500, 6000));
    uint64_t frames = calls_left == calls ? frames_left
                                          : std::min<uint64_t>(frames_left, calls * frames_left / calls_left);
    Episode episode(*this, random_, number);
    if (!episode.Install()) break;
    episode.Run(calls, frames);
    calls_left -= calls - episode.calls_left_;
    frames_left -= frames - episode.frames_left_;
    if (options_.progress && number % 10 == 0)
      options_.progress("episode " + std::to_string(number) + ": " + std::to_string(figures_.calls) + " calls, " +
                        std::to_string(figures_.frames_injected) + " frames");
  }
  return figures_;
}

}  // namespace

Figures RunCampaign(const CampaignOptions& options) {
  Campaign campaign(options);
  return campaign.Run();
}

std::string FormatFigures(const Figures& f) {
  std::string text;
  auto line = [&](const std::string& name, uint64_t value) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "  %-44s %llu\n", name.c_str(), (unsigned long long)value);
    text += buffer;
  };
  text += "seed " + std::to_string(f.seed) + "\n";
  line("episodes (installations)", f.episodes);
  line("removals", f.removals);
  line("calls fuzzed", f.calls);
  uint64_t refused_calls = 0;
  for (int code = 1; code < 16; ++code) refused_calls += f.calls_by_result[code];
  line("  answered with an error (carry set)", refused_calls);
  line("nested calls from upcalls", f.nested_calls);
  line("upcalls", f.upcalls);
  line("frames injected", f.frames_injected);
  line("  good", f.frames_good);
  line("  malformed (status, length)", f.frames_malformed);
  line("  delivered", f.delivered);
  line("  refused by the receiver", f.refused);
  line("  unmatched", f.unmatched);
  line("  errors", f.errors);
  line("  dropped by a full ring", f.dropped_ring_full);
  line("  filtered by the controller", f.filtered);
  line("  receiver off", f.receiver_off);
  line("  too long for the controller", f.too_long);
  line("frames sent", f.frames_sent);
  for (const auto& [kind, n] : f.faults) line("fault: " + kind, n);
  line("crashes", f.crashes);
  line("hangs", f.hangs);
  line("stray writes", f.stray_writes);
  line("segment overruns", f.segment_overruns);
  line("controller protocol violations", f.violations);
  line("frames lost without being counted", f.lost_uncounted);
  line("differences from the model", f.model_mismatches);
  line("guest instructions", f.instructions);
  line("  of them in the driver", f.driver_instructions);
  for (const std::string& failure : f.failures) text += "FAIL " + failure + "\n";
  return text;
}

}  // namespace robustness
