// The campaign: episodes of one installation each, random calls against a reference model,
// misbehaving receivers, frames from the wire judged one by one, and the checks after every step.
//
// The model predicts from its own state only: the handles it saw opened, the receive mode and
// the multicast list and station address it saw set, the link as the PHY model has it, the
// ring's occupancy as the controller model has it. What the driver keeps in its memory is read
// only to be compared with the model, never to predict.
#include "campaign.h"

#include <algorithm>
#include <array>
#include <chrono>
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
// receivers' answers, calls from another program's interrupt handler), so that no buffer
// overlaps a live one of another kind. Each holds every 64 KB window of the segments of its
// first 4 KB.
constexpr uint16_t kArenaParagraphs = 0x1100;
enum class Use : uint8_t { Call, FromCompletion, FromReceiver, Answer, FromInterrupt, Count };
constexpr int kReceivers = 6;
constexpr Function kFunctions[] = {
    Function::DRIVER_INFO,        Function::ACCESS_TYPE,    Function::RELEASE_TYPE,
    Function::SEND_PKT,           Function::TERMINATE,      Function::GET_ADDRESS,
    Function::RESET_INTERFACE,    Function::GET_PARAMETERS, Function::AS_SEND_PKT,
    Function::SET_RCV_MODE,       Function::GET_RCV_MODE,   Function::SET_MULTICAST_LIST,
    Function::GET_MULTICAST_LIST, Function::GET_STATISTICS, Function::SET_ADDRESS};
constexpr size_t kFifoFrames = 4;  // the controller's receive FIFO, as configured below
constexpr uint64_t kFramesAfterRemoval = 16;

// What the controller and the driver do with a frame by its length and status, as the
// driver programs the controller (maximum frame with FCS) and checks an entry (its frame room).
constexpr uint32_t kFcs = 4;
constexpr uint32_t kMaxFrameWithFcs = hw::MAX_FRAME_LENGTH;
constexpr uint16_t kMinStatusLength = 48;
constexpr uint16_t kMaxStatusLength = hw::RX_ENTRY_SIZE - 8;

// Guest instructions a machine run may take before it counts as hung: ten times the bound of
// the slowest call, and a few seconds of host time even for an interrupt storm (the slowest
// thing to emulate, some 3.5 million instructions a second).
constexpr uint64_t kHangInstructions = 20'000'000;

// Bounds in guest instructions (REP iterations included) of one call without the calls and
// interrupts nested in it, and of one interrupt of the controller without the calls its
// receivers make: a few times the slowest that campaigns of millions of calls measured, so that
// a path that has become slow shows long before it would hang. A send may wait for room: the
// transmit area drains at 10 Mbps in 8.2 ms, 820,000 instructions of waiting.
struct CallBound {
  Function function;
  uint64_t instructions;
};
constexpr CallBound kCallBounds[] = {
    {Function::ACCESS_TYPE, 5'000},            // the receive mode written when it changes
    {Function::SEND_PKT, 2'000'000},           // a wait for room of 820,000 at most
    {Function::AS_SEND_PKT, 2'000'000},
    {Function::TERMINATE, 50'000},             // the board shut down, the vectors restored
    {Function::RESET_INTERFACE, 100'000},      // the controller initialised again
    {Function::SET_RCV_MODE, 5'000},
    {Function::SET_MULTICAST_LIST, 50'000},    // a CRC of every address
    {Function::SET_ADDRESS, 5'000},
};
constexpr uint64_t kOtherCallBound = 1'000;
constexpr uint64_t kBringUpBound = 100'000;  // the first call after q7 -d
// An interrupt drains every frame that arrives while it runs: the longest train (1,000
// frames) at up to 400 instructions each, and a link check.
constexpr uint64_t kInterruptBound = 500'000;

uint64_t CallBoundOf(Function function) {
  for (const CallBound& b : kCallBounds)
    if (b.function == function) return b.instructions;
  return kOtherCallBound;
}

// Offsets of the driver's symbols, from its map file.
struct Symbols {
  uint16_t driver_state, isr_busy, stack_free_top, resident_end, stack_bottom;
};

uint8_t LineVector(int irq) { return uint8_t(irq < 8 ? 0x08 + irq : 0x68 + irq); }

std::string Hex(uint32_t value, int digits = 4) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::string MacText(const uint8_t* mac) {
  char text[24];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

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
using ModelTable = std::array<ModelHandle, api::HANDLE_COUNT>;

struct SentFrame {
  Frame bytes;
  enum class Fate : uint8_t { Queued, OnWire, Failed } fate = Fate::Queued;
};

// What becomes of a frame from the wire: first the controller's decision at its arrival, then,
// for a frame it took, the driver's when it gives the entry back (or a reset that drops it).
enum class Fate : uint8_t {
  Scheduled,
  NotSent,  // the rest of a train that was on its way at the removal: given back to the campaign
  ReceiverOff,
  Filtered,
  TooLong,
  RingFull,
  InRing,
  DroppedByReset,
  Error,
  Unmatched,
  Refused,
  Delivered,
};

const char* FateName(Fate fate) {
  switch (fate) {
    case Fate::Scheduled: return "on its way";
    case Fate::NotSent: return "not sent";
    case Fate::ReceiverOff: return "receiver off";
    case Fate::Filtered: return "filtered by the controller";
    case Fate::TooLong: return "too long for the controller";
    case Fate::RingFull: return "dropped by a full ring";
    case Fate::InRing: return "taken into the ring";
    case Fate::DroppedByReset: return "dropped by a reset";
    case Fate::Error: return "counted as an error";
    case Fate::Unmatched: return "unmatched (packets_lost)";
    case Fate::Refused: return "refused by the receiver";
    case Fate::Delivered: return "delivered";
  }
  return "?";
}

struct InjectedFrame {
  Frame bytes;
  Fate fate = Fate::Scheduled;
  Fate upcalls = Fate::Scheduled;  // Refused or Delivered, as its receiver upcalls went
  int upcall_handle = -1;
  uint16_t status_length = 0;      // as the controller wrote its entry
  bool status_ok = true;
  uint64_t generation = 0;         // the controller's soft resets when it was taken
};

// The driver's handling of a frame it takes out of the ring, as the model predicts it.
struct Handling {
  Fate fate = Fate::Error;  // Error, Unmatched or Delivered
  int handle = -1;
  uint16_t length = 0;
  Frame bytes;              // as the receiver must get it (NetWare conversion applied)
};

// One receive delivery in progress: set at the first upcall, ended by the second.
struct Delivery {
  bool open = false;
  uint32_t frame = 0;
  uint16_t handle = 0, length = 0;
  FarAddress answer;
  Frame expected;
};

// What the controller's receive filters follow: the mode in force, the multicast list, the
// station address.
struct Filters {
  uint16_t mode = 0;
  std::vector<MacAddress> mcast;
  MacAddress station{};
};

// A call in progress, for its cost without what is nested in it.
struct OpenCall {
  uint64_t start = 0;
  uint64_t inner = 0;
};

// ---- One installation in a fresh machine

class Campaign;

class Episode {
 public:
  Episode(Campaign& campaign, Random& random, uint64_t number);
  ~Episode();
  bool Install();
  void Run(uint64_t calls, uint64_t frames);
  uint64_t calls_left() const { return calls_left_; }
  uint64_t frames_left() const { return frames_left_; }

 private:
  // Calls.
  void RandomCall();
  int OpenHandles() const;
  Registers RandomRegisters(Function function, Use use = Use::Call);
  bool Call(Registers in, bool nested, const char* caller = nullptr);
  ErrorCode Predict(const Registers& in, Registers& out, bool* either);
  void Effects(const Registers& in, const Registers& out);
  void ApplySuccess(const Registers& in, const Registers& out);
  void ApplyPendingEffects();
  bool Reprograms(Function function) const;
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
  void CheckUpcallFlags(const Registers& r, const std::string& name);
  void TimerTick(Registers& r, FarAddress previous);
  void ArmTick();
  // The wire.
  void MaybeStartTrain();
  uint32_t TrainSize();
  void ScheduleTrain(uint64_t n);
  Frame RandomFrame(const std::vector<const ModelHandle*>& open, bool* malformed);
  void Inject(uint32_t sequence, bool bad_status);
  Filters CurrentFilters() const { return {hw_mode_, mcast_, station_}; }
  Filters FiltersAfter(const Registers& in, const Registers& out);
  Fate PredictArrival(const Frame& frame, const Filters& filters, bool link) const;
  bool PassesFilters(const Frame& frame, const Filters& filters) const;
  Handling PredictHandling(const InjectedFrame& f, const ModelTable& table) const;
  bool FramesPending() const { return on_the_way_ > 0 || !ring_.empty(); }
  void OnWire(const Frame& frame);
  // The frames the driver gave back and those a reset dropped since the last look, each
  // judged; then the statistics, exactly.
  void Sync(const std::string& where);
  void SettleRing(const std::string& where);
  void Settle(uint32_t sequence, const std::string& where);
  void CompareStatistics(const std::string& where);
  void SettleLink();
  bool LinkSettled() const { return nic_->phy().link_changes() == link_changes_seen_; }
  // Checks.
  void CheckState(const char* where);
  void AccountTransmits(const api::DriverState& s, const std::string& where, uint64_t low, uint64_t high);
  uint64_t TxStatuses() const { return nic_->counters().tx_frames + nic_->counters().tx_errors; }
  void CheckRegisters(const Registers& out, const Registers& expected, const char* name, bool either);
  void Fail(const std::string& what);
  void Remove();
  void CheckRemoval();
  void AfterRemoval();
  api::DriverState State() const;
  api::Statistics Statistics() const;
  FarAddress Sym(uint16_t offset) const { return {segment_, offset}; }
  MacAddress ProgrammedAddress() const;
  // Cost and liveness.
  uint64_t Executed() const;
  void LookAtInterrupts();
  void CheckCost(uint64_t instructions, uint64_t bound, Slowest& slowest, const std::string& what);
  bool Alive(const std::string& during);
  std::string Where(const std::string& report) const;
  // Buffers in the arena: LENGTH bytes at a random place (possibly wrapping at the end of
  // its segment), or the null pointer now and then.
  FarAddress Buffer(Use use, uint32_t length, bool allow_null);
  void WriteFar(FarAddress at, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> ReadFar(FarAddress at, size_t length) const;

  Campaign& campaign_;
  Random& random_;
  uint64_t number_;
  std::unique_ptr<vpc::Machine> machine_;
  std::unique_ptr<vpc::Wire> wire_;
  vpc::Q7Controller* nic_ = nullptr;
  Symbols symbols_{};
  std::vector<std::pair<uint32_t, std::string>> code_symbols_;  // by offset
  uint16_t segment_ = 0;
  uint8_t packet_vector_ = 0x60;
  int irq_ = 11;
  FarAddress line_vector_before_;
  uint16_t arenas_[int(Use::Count)] = {};
  uint16_t foreign_stack_ = 0;
  bool netware_ = false, no_promisc_ = false, ieee_ = false, delayed_ = false;
  bool removed_ = false, dead_ = false;
  int image_range_ = -1;
  size_t reports_seen_ = 0;

  // The model.
  ModelTable handles_{};
  uint16_t hw_mode_ = 0;
  std::vector<MacAddress> mcast_;
  MacAddress station_{}, perm_{};
  bool perm_known_ = false;  // false: generated by the driver, not yet seen in the controller
  bool board_up_ = false;
  // The link as the driver must see it: the PHY's, once the driver has serviced its last change.
  bool believed_link_ = false;
  bool believed_full_duplex_ = false;
  uint64_t link_changes_seen_ = 0;
  // The calls in progress that reprogram the controller, innermost last.
  struct Reprogramming {
    bool predictable = true;  // false: the model cannot tell the filters it leaves
    bool stops = false;       // the receiver goes off for a while (a reset, a shut-down)
    std::optional<Filters> after;  // what it leaves, unless the receiver stays off
  };
  std::vector<Reprogramming> reprogramming_;
  // Statistics as the model expects them (32-bit counters, as the driver keeps them).
  uint32_t packets_in_ = 0, bytes_in_ = 0, packets_lost_ = 0, errors_in_ = 0;
  std::deque<SentFrame> tx_;       // accepted (or being sent), not yet reclaimed
  uint32_t packets_out_ = 0, errors_out_ = 0, bytes_out_ = 0;
  uint64_t statuses_consumed_ = 0;  // transmit statuses reclaimed, or dropped by a reset
  uint64_t nested_sends_ = 0;       // sends from upcalls since the client's last call
  Delivery delivery_;
  FarAddress receivers_[kReceivers];
  FarAddress completion_;
  FarAddress busy_loop_;  // the client's own code that spins with interrupts disabled (CX rounds)
  bool tick_armed_ = false;  // the next timer tick calls the driver
  // The as_send_pkt in progress: the frame the upcall must get, and whether it came.
  struct AsSend {
    FarAddress frame;
    uint16_t ss = 0;
    int upcalls = 0;
  };
  std::vector<AsSend> as_sends_;
  int completion_nesting_ = 0;
  // Frames from the wire.
  std::vector<InjectedFrame> frames_;   // every frame of the episode, by sequence
  std::deque<uint32_t> ring_;           // taken by the controller, not yet given back or dropped
  uint64_t reset_dropped_seen_ = 0;     // the controller's count of frames resets dropped
  uint64_t on_the_way_ = 0;             // scheduled, not arrived
  uint64_t arrived_after_removal_ = 0;      // arrived after the removal
  double frames_per_call_ = 0, frame_credit_ = 0;
  uint32_t next_train_ = 1;
  uint64_t removed_rx_frames_ = 0;      // the controller's count of ring writes at the removal
  vpc::VirtualTime removed_at_ = 0;
  // Cost.
  std::vector<OpenCall> open_calls_;
  size_t interrupts_seen_ = 0;
  std::map<size_t, uint64_t> nested_in_interrupt_;
  size_t receiver_interrupt_ = SIZE_MAX;  // the interrupt whose receiver upcall is running
  uint64_t calls_left_ = 0, frames_left_ = 0;
};

class Campaign {
 public:
  explicit Campaign(const CampaignOptions& options)
      : options_(options), random_(options.seed), started_(std::chrono::steady_clock::now()) {
    figures_.seed = options.seed;
  }
  Figures Run();
  void Fail(const std::string& what) {
    figures_.model_mismatches++;
    if (figures_.first_failure_seconds < 0) figures_.first_failure_seconds = Seconds();
    if (figures_.failures.size() < options_.max_failures) figures_.failures.push_back(what);
  }
  bool Stopped() const { return figures_.failures.size() >= options_.max_failures; }
  const CampaignOptions& options() const { return options_; }
  Figures& figures() { return figures_; }
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }
  // Where the driver is and how it is called.
  std::string driver_dir, program, map_path;

 private:
  CampaignOptions options_;
  Random random_;
  Figures figures_;
  std::chrono::steady_clock::time_point started_;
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

bool Episode::Install() {
  vpc::MachineConfig config;
  config.program_path = {campaign_.driver_dir};
  config.instruction_limit = kHangInstructions;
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
  q7.rx_fifo_frames = kFifoFrames;
  q7.phy.link_up_delay = random_.range(1, 5) * vpc::kMillisecond;
  static const vpc::LinkSpeed kSpeeds[] = {vpc::LinkSpeed::Mbps10, vpc::LinkSpeed::Mbps100, vpc::LinkSpeed::Mbps1000};
  q7.phy.partner.speed = kSpeeds[random_.below(3)];
  q7.phy.partner.full_duplex = random_.chance(0.7);
  bool eeprom = random_.chance(0.5);
  if (eeprom) q7.eeprom_address = MacAddress{0x00, 0x11, 0x22, random_.byte(), random_.byte(), random_.byte()};
  nic_ = &machine_->emplace_device<vpc::Q7Controller>(kLocation, irq_, q7);
  nic_->set_access_log(false);
  vpc::WireSettings wire_settings;
  wire_settings.pad_short_frames = false;
  wire_settings.keep_log = false;
  wire_ = std::make_unique<vpc::Wire>(&machine_->clock(), wire_settings);
  nic_->connect(*wire_);
  wire_->observe([this](const vpc::WireFrame& f) { OnWire(f.frame); });

  vpc::MapFile map = vpc::Machine::load_map(campaign_.map_path);
  if (!map.valid()) {
    Fail("no map file " + campaign_.map_path + " beside the driver");
    return false;
  }
  try {
    symbols_ = {uint16_t(map.at("driver_state")), uint16_t(map.at("isr_busy")), uint16_t(map.at("stack_free_top")),
                uint16_t(map.at("__resident_end")), uint16_t(map.at("__stack_bottom"))};
  } catch (const std::out_of_range& e) {
    Fail(std::string("the map file lacks a symbol: ") + e.what());
    return false;
  }
  // The driver's own routines and data, to name where it was (not the linker's sizes and
  // bounds, nor a routine a second time with its parameters).
  for (const auto& [name, offset] : map.symbols())
    if (offset >= 0x100 && offset < symbols_.resident_end && name.compare(0, 2, "__") != 0 &&
        name.find('(') == std::string::npos)
      code_symbols_.push_back({offset, name});
  std::sort(code_symbols_.begin(), code_symbols_.end());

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
  // A given address is individual and not zero (locally administered): the driver takes it.
  bool given_address = random_.chance(0.2);
  if (given_address) {
    station_ = {0x02, random_.byte(), random_.byte(), random_.byte(), random_.byte(), random_.byte()};
    options += " ff ";
    for (uint8_t b : station_) options += Hex(b, 2);
  }
  line_vector_before_ = machine_->vector(LineVector(irq_));
  vpc::ProgramResult result = machine_->run(campaign_.program + " " + options);
  if (!result.resident) {
    Fail(campaign_.program + " " + options + " did not stay resident: " + result.output + machine_->reports_text());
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
  {
    Registers in = machine_->client_registers();
    in.eax = 0x4800;
    in.ebx = 0x100;  // 4 KB of stacks for callers of their own
    Registers out = machine_->call_interrupt(0x21, in);
    if (out.carry()) {
      Fail("no memory for foreign stacks");
      return false;
    }
    foreign_stack_ = out.ax();
  }

  for (int i = 0; i < kReceivers; ++i)
    receivers_[i] = machine_->host_routine([this, i](Registers& r) { Receiver(i, r); });
  completion_ = machine_->host_routine([this](Registers& r) { Completion(r); });
  static const uint8_t kBusyLoop[] = {0xFA, 0xE2, 0xFE, 0xFB, 0xCB};  // cli; loop $; sti; retf
  busy_loop_ = machine_->place(kBusyLoop, sizeof kBusyLoop);
  if (campaign_.options().foreign_stacks) {
    // Another program's timer handler, which calls the driver from a stack of its own.
    FarAddress previous = machine_->vector(0x08);
    machine_->set_vector(0x08, machine_->host_routine([this, previous](Registers& r) { TimerTick(r, previous); }));
  }

  board_up_ = !delayed_;
  if (delayed_) {
    // The first call of any kind brings the board up.
    Registers info = machine_->client_registers();
    info.eax = CallAx(Function::DRIVER_INFO, 0xFF);
    open_calls_.push_back({Executed(), 0});
    Registers out = machine_->call_interrupt(packet_vector_, info);
    OpenCall c = open_calls_.back();
    open_calls_.pop_back();
    CheckCost(Executed() - c.start - c.inner, kBringUpBound, campaign_.figures().slowest_calls[256],
              "the delayed bring-up");
    if (out.carry() || out.bx() != 1) Fail("the first driver_info of a delayed bring-up failed");
    board_up_ = true;
  }
  if (!Alive("the installation")) return false;
  // The permanent address: the EEPROM's when one is fitted; otherwise one the driver makes
  // from the time of day, which the model learns from the controller when it is first in use.
  if (eeprom) perm_ = *q7.eeprom_address;
  if (!eeprom && !given_address) perm_ = ProgrammedAddress();
  if (!given_address) station_ = perm_;
  perm_known_ = eeprom || !given_address;
  api::DriverState s = State();
  if (!(s.flags & api::FLAG_BOARD_READY)) Fail("the board is not up after the installation");
  SettleLink();
  CheckState("after installation");
  return true;
}

api::DriverState Episode::State() const {
  api::DriverState state;
  machine_->read(uint32_t(segment_) * 16 + symbols_.driver_state, &state, sizeof state);
  return state;
}

// The station address in the controller's registers.
MacAddress Episode::ProgrammedAddress() const {
  uint32_t low = nic_->peek_register(hw::REG_STATION_ADDR_LOW.offset);
  uint32_t high = nic_->peek_register(hw::REG_STATION_ADDR_HIGH.offset);
  return {uint8_t(high >> 8), uint8_t(high), uint8_t(low >> 24), uint8_t(low >> 16), uint8_t(low >> 8), uint8_t(low)};
}

// Where get_statistics points.
api::Statistics Episode::Statistics() const {
  api::Statistics statistics;
  machine_->read(uint32_t(segment_) * 16 + symbols_.driver_state + offsetof(api::DriverState, statistics), &statistics,
                 sizeof statistics);
  return statistics;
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

// ---- Cost and liveness

uint64_t Episode::Executed() const {
  vpc::ExecutionCounts counts = machine_->counts();
  return counts.instructions + counts.rep_iterations;
}

void Episode::CheckCost(uint64_t instructions, uint64_t bound, Slowest& slowest, const std::string& what) {
  if (instructions > slowest.instructions) {
    slowest.instructions = instructions;
    slowest.where = what + " (seed " + std::to_string(campaign_.figures().seed) + " episode " + std::to_string(number_) +
                    ")";
  }
  if (instructions > bound) {
    campaign_.figures().over_bound++;
    Fail(what + ": " + std::to_string(instructions) + " instructions, beyond its bound of " + std::to_string(bound));
  }
}

// The interrupts that have ended since the last look: each against its bound, and its cost
// taken out of the call it interrupted.
void Episode::LookAtInterrupts() {
  const std::vector<vpc::InterruptRecord>& log = machine_->interrupt_log();
  Figures& fig = campaign_.figures();
  for (; interrupts_seen_ < log.size() && log[interrupts_seen_].completed; ++interrupts_seen_) {
    const vpc::InterruptRecord& r = log[interrupts_seen_];
    uint64_t cost = r.cost.instructions + r.cost.rep_iterations;
    if (!open_calls_.empty()) open_calls_.back().inner += cost;
    if (r.line != irq_) continue;
    fig.interrupts++;
    auto nested = nested_in_interrupt_.find(interrupts_seen_);
    uint64_t own = cost - (nested == nested_in_interrupt_.end() ? 0 : std::min(cost, nested->second));
    CheckCost(own, kInterruptBound, fig.slowest_interrupt, "an interrupt of the controller");
  }
  if (interrupts_seen_ == log.size() && receiver_interrupt_ == SIZE_MAX && !log.empty()) {
    machine_->clear_interrupt_log();
    interrupts_seen_ = 0;
    nested_in_interrupt_.clear();
  }
}

// The code location in a report ("... at 1234:0567"), by the driver's symbols when it is ours.
std::string Episode::Where(const std::string& report) const {
  size_t at = report.rfind(" at ");
  unsigned cs = 0, ip = 0;
  if (at == std::string::npos || std::sscanf(report.c_str() + at + 4, "%4x:%4x", &cs, &ip) != 2) return "";
  if (cs == 0xF000) return " (in the BIOS)";
  if (cs != segment_) return " (outside the driver)";
  auto it = std::upper_bound(code_symbols_.begin(), code_symbols_.end(), std::make_pair(uint32_t(ip), std::string()));
  if (it == code_symbols_.begin()) return " (in the driver)";
  --it;
  if (ip - it->first > 0x400) return " (in the driver)";
  return " (in " + it->second + "+0x" + Hex(ip - it->first, 1) + ")";
}

// False, with the failure recorded and the episode ended, once the machine has hung or crashed.
bool Episode::Alive(const std::string& during) {
  if (dead_) return false;
  const std::vector<vpc::Report>& reports = machine_->reports();
  for (; reports_seen_ < reports.size(); ++reports_seen_) {
    const vpc::Report& r = reports[reports_seen_];
    if (r.kind != vpc::ReportKind::Runaway && r.kind != vpc::ReportKind::CpuFault && r.kind != vpc::ReportKind::Halted)
      continue;
    dead_ = true;
    Fail(std::string(r.kind == vpc::ReportKind::Runaway ? "hang" : "crash") + " during " + during + ": " + r.text +
         Where(r.text) + ", after " + std::to_string(campaign_.Seconds()) + " s");
  }
  return !dead_;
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
  if (function == Function::TERMINATE || function == Function::RESET_INTERFACE) ArmTick();  // for the wait inside the board sequence
  // A terminate that succeeds ends the episode: mostly it waits for the episode's end.
  if (function == Function::TERMINATE && in.bx() < api::HANDLE_COUNT && handles_[in.bx()].in_use &&
      OpenHandles() == 1 && !random_.chance(0.15))
    in.set_ah(uint8_t(Function::GET_STATISTICS));
  Call(in, false);
}

// The calls that write the controller's filters or restart it when they succeed.
bool Episode::Reprograms(Function function) const {
  return function == Function::ACCESS_TYPE || function == Function::TERMINATE ||
         function == Function::RESET_INTERFACE || function == Function::SET_RCV_MODE ||
         function == Function::SET_MULTICAST_LIST || function == Function::SET_ADDRESS;
}

// What the call must return, from the model; fills OUT with the expected registers. *EITHER
// is set when the answer depends on a link change that the driver may not have seen yet.
ErrorCode Episode::Predict(const Registers& in, Registers& out, bool* either) {
  out = in;
  *either = false;
  Function function = Function(in.ah());
  auto in_use = [&](uint16_t h) { return h < api::HANDLE_COUNT && handles_[h].in_use; };
  auto send_result = [&]() -> ErrorCode {
    if (in.cx() > hw::TX_MAX_FRAME || !board_up_) return ErrorCode::CANT_SEND;
    if (!LinkSettled()) *either = true;
    return believed_link_ ? ErrorCode::SUCCESS : ErrorCode::CANT_SEND;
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

void SetResult(Registers& expected, ErrorCode result) {
  if (result != ErrorCode::SUCCESS) {
    expected.set_dh(uint8_t(result));
    expected.eflags |= vpc::cpu_flags::kCarry;
  } else {
    expected.eflags &= ~vpc::cpu_flags::kCarry;
  }
}

bool Episode::Call(Registers in, bool nested, const char* caller) {
  if (dead_ || removed_) return false;
  Figures& fig = campaign_.figures();
  bool either = false;
  Registers expected;
  ErrorCode result = Predict(in, expected, &either);
  const Registers predicted = expected;  // before the result is set in it
  Function function = Function(in.ah());
  SetResult(expected, result);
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
  bool upcall_possible = function == Function::AS_SEND_PKT && !(FarAddress{in.es, in.di()} == FarAddress{});
  as_sends_.push_back(AsSend{upcall_possible ? frame_at : FarAddress{0xFFFF, 0xFFFF}, in.ss});

  bool reprograms = Reprograms(function) && result == ErrorCode::SUCCESS;
  if (reprograms) {
    // terminate leaves the receiver off; reset_interface stops it and starts it again with
    // the permanent address (unless that is one the model has yet to learn).
    Reprogramming r;
    r.stops = function == Function::TERMINATE || function == Function::RESET_INTERFACE;
    r.predictable = function != Function::RESET_INTERFACE || perm_known_;
    if (function != Function::TERMINATE && r.predictable) r.after = FiltersAfter(in, expected);
    reprogramming_.push_back(r);
  }
  if (!nested && FramesPending()) fig.calls_with_frames_pending++;
  uint64_t statuses_before = TxStatuses();
  LookAtInterrupts();
  open_calls_.push_back({Executed(), 0});
  size_t in_interrupt = receiver_interrupt_;  // a call from a receiver belongs to its interrupt
  // A caller that had interrupts enabled takes them as the call returns, before the model has
  // seen the answer: a receiver called then must find the call's effects already there.
  size_t depth_in_calls = pending_effects_.size();
  pending_effects_.push_back([this, in, expected] { Effects(in, expected); });
  Registers out = machine_->call_interrupt(packet_vector_, in);
  LookAtInterrupts();
  OpenCall cost = open_calls_.back();
  open_calls_.pop_back();
  uint64_t total = Executed() - cost.start;
  if (in_interrupt != SIZE_MAX)
    nested_in_interrupt_[in_interrupt] += total;
  else if (!open_calls_.empty())
    open_calls_.back().inner += total;
  if (reprograms) reprogramming_.pop_back();
  if (nested)
    fig.nested_calls++;
  else
    fig.calls++;
  uint8_t code = out.carry() ? out.dh() : 0;
  fig.calls_by_result[code < 16 ? code : 15]++;

  char name[80];
  std::snprintf(name, sizeof name, "function %u (%s call %llu)", unsigned(function), caller ? caller : nested ? "nested" : "client",
                (unsigned long long)(fig.calls + fig.nested_calls));
  if (!Alive(name)) return false;
  bool known = std::find(std::begin(kFunctions), std::end(kFunctions), function) != std::end(kFunctions);
  CheckCost(total - std::min(total, cost.inner), CallBoundOf(function), fig.slowest_calls[known ? int(function) : -1],
            name);

  // A send whose answer depends on a link change the driver may not have seen yet: either
  // answer is right, and the model follows the driver's.
  if (either && out.carry() != expected.carry()) {
    result = out.carry() ? ErrorCode::CANT_SEND : ErrorCode::SUCCESS;
    expected = predicted;
    SetResult(expected, result);
    if (result == ErrorCode::SUCCESS)
      tx_.push_back(SentFrame{frame});
    else if (sends && !tx_.empty())
      tx_.pop_back();
  }
  CheckRegisters(out, expected, name, either);

  AsSend done = as_sends_.back();
  as_sends_.pop_back();
  if (function == Function::AS_SEND_PKT) {
    bool upcall_expected = result == ErrorCode::SUCCESS && upcall_possible;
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
  // The transmit statuses that the call and the sends nested in it reclaimed: every one
  // written before the call began and none written after it ended; no call but a send
  // reclaims. Counted after the client's calls, when nothing the driver does is in flight.
  bool reclaims = (function == Function::SEND_PKT || function == Function::AS_SEND_PKT) && in.cx() <= hw::TX_MAX_FRAME;
  if (nested) {
    nested_sends_ += reclaims;
  } else {
    uint64_t statuses_after = TxStatuses();
    uint64_t low = reclaims && statuses_before > statuses_consumed_ ? statuses_before - statuses_consumed_ : 0;
    uint64_t high = (reclaims || nested_sends_) && statuses_after > statuses_consumed_ ? statuses_after - statuses_consumed_ : 0;
    nested_sends_ = 0;
    AccountTransmits(State(), name, low, high);
  }
  Sync(name);
  if (!nested) {
    SettleLink();
    CheckState(name);
  }
  return !out.carry();
}

void Episode::ApplyPendingEffects() {
  if (!pending_effects_.empty() && pending_effects_.back()) {
    auto effects = std::move(pending_effects_.back());
    pending_effects_.back() = nullptr;
    effects();
  }
}

void Episode::Effects(const Registers& in, const Registers& out) {
  Function function = Function(in.ah());
  if (function == Function::TERMINATE && out.carry() && out.dh() == uint8_t(ErrorCode::CANT_TERMINATE) &&
      in.bx() < api::HANDLE_COUNT)
    handles_[in.bx()].in_use = false;  // released before the refusal
  if (out.carry()) return;
  if (function == Function::RESET_INTERFACE) {
    // The restart drops what was queued and not yet reclaimed, statuses included; what a send
    // made from a receiver reclaimed before the call is in the driver's counters already.
    AccountTransmits(State(), "before reset_interface: ", 0, 0);
    tx_.clear();
    statuses_consumed_ = TxStatuses();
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
      if (!perm_known_) {
        perm_ = ProgrammedAddress();  // the one the driver made at installation, now in use
        perm_known_ = true;
      }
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

void Episode::CheckRegisters(const Registers& out, const Registers& expected, const char* name, bool either) {
  auto field = [&](const char* what, uint32_t got, uint32_t want) {
    if (got != want)
      Fail(std::string(name) + ": " + what + " = " + Hex(got, 8) + ", expected " + Hex(want, 8) +
           (either ? " (while the link changed)" : ""));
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
  const char* caller = nullptr;
  if (campaign_.options().foreign_stacks && random_.chance(0.3)) {
    // A caller that moves to a stack of its own first.
    in.ss = foreign_stack_;
    in.esp = (depth == 0 ? 0x0FF0 : 0x07F0) - 2 * random_.below(64);  // apart: both may be live
    caller = depth == 0 ? "receiver on a stack of its own" : "completion on a stack of its own";
    campaign_.figures().foreign_stack_calls++;
  }
  Call(in, true, caller);
}

// A tick, made to come where the driver lets interrupts in: while a receiver returns with
// interrupts enabled, or while a board sequence waits.
void Episode::ArmTick() {
  if (!campaign_.options().foreign_stacks || tick_armed_ || !random_.chance(0.5)) return;
  tick_armed_ = true;
  machine_->pulse_irq(0);
}

void Episode::TimerTick(Registers& r, FarAddress previous) {
  if (tick_armed_) {
    tick_armed_ = false;
    Registers in =
        RandomRegisters(random_.chance(0.5) ? Function::GET_STATISTICS : Function::DRIVER_INFO, Use::FromInterrupt);
    in.ss = foreign_stack_;
    in.esp = 0x0BF0 - 2 * random_.below(64);
    campaign_.figures().foreign_stack_calls++;
    Call(in, true, "timer handler on a stack of its own");
  }
  // On to the previous handler, which ends the interrupt: its address as the far return, the
  // interrupt's frame below it.
  r.set_sp(uint16_t(r.sp() - 4));
  machine_->write16({r.ss, r.sp()}, previous.offset);
  machine_->write16({r.ss, uint16_t(r.sp() + 2)}, previous.segment);
}

// The flags of every upcall: interrupts disabled, and the direction flag clear, as compiled
// receivers take it.
void Episode::CheckUpcallFlags(const Registers& r, const std::string& name) {
  if (r.interrupts_enabled()) Fail(name + ": interrupts enabled");
  if (r.eflags & vpc::cpu_flags::kDirection) Fail(name + ": the direction flag set");
}

void Episode::Receiver(int id, Registers& r) {
  Figures& fig = campaign_.figures();
  fig.upcalls++;
  FarAddress self = receivers_[id];
  ApplyPendingEffects();
  // The interrupt this upcall runs in: the latest of the controller's line that has not ended.
  const std::vector<vpc::InterruptRecord>& log = machine_->interrupt_log();
  size_t outer = receiver_interrupt_;
  receiver_interrupt_ = SIZE_MAX;
  for (size_t i = log.size(); i-- > 0;)
    if (!log[i].completed && log[i].line == irq_) {
      receiver_interrupt_ = i;
      break;
    }
  char name[64];
  std::snprintf(name, sizeof name, "receiver %d, %s call", id, r.ax() == 0 ? "first" : "second");
  Sync(name);
  CheckUpcallFlags(r, name);
  if (r.ss != segment_) Fail(std::string(name) + ": not on the driver's stack (SS " + Hex(r.ss) + ")");
  else if (r.sp() < symbols_.stack_bottom + 1024)
    Fail(std::string(name) + ": less than 1 KB of stack left (SP " + Hex(r.sp()) + ")");
  if (r.ax() == 0) {
    if (!r.carry()) Fail(std::string(name) + ": carry clear");
    if (delivery_.open) Fail(std::string(name) + ": the previous frame's second call never came");
    delivery_.open = false;
    // The frame in hand is the oldest the driver has not given back.
    if (ring_.empty()) {
      Fail(std::string(name) + ": handle " + std::to_string(r.bx()) + " called with no frame in the ring");
    } else {
      uint32_t sequence = ring_.front();
      InjectedFrame& f = frames_[sequence];
      Handling h = PredictHandling(f, handles_);
      std::string frame_name = "frame " + std::to_string(sequence) + " (" + std::to_string(f.bytes.size()) + " bytes)";
      if (h.fate != Fate::Delivered)
        Fail(std::string(name) + ": " + frame_name + " went to handle " + std::to_string(r.bx()) + ", the model has it " +
             FateName(h.fate));
      else if (r.bx() != h.handle)
        Fail(std::string(name) + ": " + frame_name + " went to handle " + std::to_string(r.bx()) + ", expected " +
             std::to_string(h.handle));
      else if (r.cx() != h.length)
        Fail(std::string(name) + ": " + frame_name + " with CX " + std::to_string(r.cx()));
      if (r.bx() >= api::HANDLE_COUNT || !(handles_[r.bx()].receiver == self))
        Fail(std::string(name) + ": handle " + std::to_string(r.bx()) + " is not this receiver's");
      f.upcall_handle = r.bx();
      delivery_ = {true, sequence, r.bx(), r.cx(), {}, h.fate == Fate::Delivered ? h.bytes : f.bytes};
    }
    MaybeNestedCall(r, 0);
    bool refuse = random_.chance(0.15);
    FarAddress answer{0, 0};
    if (!refuse) {
      answer = Buffer(Use::Answer, r.cx(), false);
      // What lies in the buffer before: nothing of it but the frame may change.
      std::vector<uint8_t> canary(r.cx(), 0xC5);
      WriteFar(answer, canary);
    } else {
      fig.faults["receiver refusing a frame"]++;
      if (delivery_.open) frames_[delivery_.frame].upcalls = Fate::Refused;
      delivery_.open = false;
    }
    delivery_.answer = answer;
    if (random_.chance(0.5)) Clobber(r, true);
    if (r.interrupts_enabled()) ArmTick();
    r.es = answer.segment;
    r.set_di(answer.offset);
  } else if (r.ax() == 1) {
    if (r.carry()) Fail(std::string(name) + ": carry set");
    if (!delivery_.open) {
      Fail(std::string(name) + ": no first call answered with a buffer before it");
    } else {
      delivery_.open = false;
      InjectedFrame& f = frames_[delivery_.frame];
      f.upcalls = Fate::Delivered;
      if (r.bx() != delivery_.handle || r.cx() != delivery_.length || !(FarAddress{r.ds, r.si()} == delivery_.answer))
        Fail(std::string(name) + ": BX, CX or DS:SI differ from the first call");
      if (!(handles_[delivery_.handle].receiver == self))
        Fail(std::string(name) + ": made to another receiver than the handle's");
      std::vector<uint8_t> got = ReadFar(delivery_.answer, r.cx());
      if (got != delivery_.expected) {
        // Which frame it is, by the sequence number at its end, when that survived.
        std::string which;
        if (got.size() >= 4) {
          uint32_t tail = uint32_t(got[got.size() - 4]) | uint32_t(got[got.size() - 3]) << 8 |
                          uint32_t(got[got.size() - 2]) << 16 | uint32_t(got[got.size() - 1]) << 24;
          if (tail != delivery_.frame && tail < frames_.size()) which = " (it is frame " + std::to_string(tail) + ")";
        }
        size_t first = 0;
        while (first < got.size() && first < delivery_.expected.size() && got[first] == delivery_.expected[first]) ++first;
        Fail(std::string(name) + ": frame " + std::to_string(delivery_.frame) + " arrived changed from byte " +
             std::to_string(first) + which);
      }
    }
    MaybeNestedCall(r, 0);
    if (random_.chance(0.5)) Clobber(r, false);
    if (r.interrupts_enabled()) ArmTick();
  } else {
    Fail(std::string(name) + ": AX = " + Hex(r.ax()));
  }
  if (random_.chance(0.4)) ReturnByIret(r);
  receiver_interrupt_ = outer;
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
  CheckUpcallFlags(r, "completion upcall");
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

// Frames come in trains of 1 to 1,000, one at a time, paid for by the calls made (each earns
// the episode's frames per call), so that frames keep their share of the calls from the first
// call of an episode to its last. A train starts once a frame is earned and may run ahead of
// the credit by the rest of its length, which is never more than 300 calls earn (an episode
// has 500 at least); the calls pay it back before the next train.
uint32_t Episode::TrainSize() {
  uint32_t kind = random_.below(100);
  return kind < 60 ? random_.range(1, 8) : kind < 90 ? random_.range(9, 64) : random_.range(65, 1000);
}

void Episode::MaybeStartTrain() {
  if (on_the_way_ > 0 || frames_left_ == 0) return;  // one train at a time
  uint64_t n = std::min<uint64_t>(next_train_, frames_left_);
  if (calls_left_ > 0) {
    if (frame_credit_ < 1) return;
    n = std::min<uint64_t>(n, std::max<uint64_t>(1, uint64_t(frames_per_call_ * double(std::min<uint64_t>(calls_left_, 300)))));
  }
  frame_credit_ -= double(n);
  next_train_ = TrainSize();
  ScheduleTrain(n);
}

Frame Episode::RandomFrame(const std::vector<const ModelHandle*>& open, bool* malformed) {
  size_t length;
  uint32_t kind = random_.below(100);
  *malformed = false;
  if (kind < 4) {
    length = random_.range(1, 43), *malformed = true;  // too short to be a frame
  } else if (kind < 7) {
    length = random_.range(1519, 1600), *malformed = true;  // longer than the controller takes
  } else {
    length = random_.chance(0.5) ? random_.range(44, 128) : random_.range(44, 1514);
  }
  Frame f(length);
  for (auto& b : f) b = random_.byte();
  if (length < 14) return f;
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
  uint32_t t = random_.below(10);
  if (t < 6 && !open.empty()) {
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
  } else if (t < 7) {
    vpc::PutBe16(f.data() + 12, uint16_t(random_.range(0, 1500)));  // IEEE 802.3
    if (length >= 16 && random_.chance(0.3)) f[14] = f[15] = 0xFF;  // raw IPX
    else if (length >= 16 && random_.chance(0.5)) f[14] = f[15] = 0xE0;
  } else if (t < 8) {
    vpc::PutBe16(f.data() + 12, 0x8137);
  }
  return f;
}

void Episode::ScheduleTrain(uint64_t n) {
  Figures& fig = campaign_.figures();
  frames_left_ -= n;
  // Now and then with receivers waiting: a registration of a type that frames carry.
  if (!removed_ && OpenHandles() < 3 && random_.chance(0.3)) {
    Registers in = RandomRegisters(Function::ACCESS_TYPE);
    in.set_al(random_.chance(0.7) ? 1 : 11);
    in.set_bx(0xFFFF);
    in.set_dl(0);
    calls_left_ -= std::min<uint64_t>(calls_left_, 1);
    Call(in, false);
  }
  std::vector<const ModelHandle*> open;
  for (const ModelHandle& h : handles_)
    if (h.in_use && h.type.size() <= 8) open.push_back(&h);
  vpc::VirtualTime t = machine_->now() + random_.range(1, 200) * vpc::kMicrosecond;
  // Half the trains back to back at the link's rate (they fill the ring), half with pauses
  // between most frames (they meet more calls).
  double pauses = random_.chance(0.5) ? 0.02 : 0.6;
  for (uint64_t i = 0; i < n; ++i) {
    bool malformed;
    Frame f = RandomFrame(open, &malformed);
    uint32_t sequence = uint32_t(frames_.size());
    if (f.size() >= 44)
      for (int k = 0; k < 4; ++k) f[f.size() - 4 + k] = uint8_t(sequence >> (8 * k));
    bool bad_status = !malformed && random_.chance(0.1);
    size_t length = f.size();
    frames_.push_back(InjectedFrame{std::move(f)});
    on_the_way_++;
    machine_->clock().schedule(t, [this, sequence, bad_status] { Inject(sequence, bad_status); });
    uint64_t bits = (8 + std::max<size_t>(length, 60) + 4 + 12) * 8;
    t += bits * 1000 / 100 + (random_.chance(pauses) ? random_.range(1, 500) * vpc::kMicrosecond : 0);
  }
  fig.frames_injected += n;
}

// The controller's multicast filter as the model's list makes it.
bool HashHit(const std::vector<MacAddress>& list, const MacAddress& destination) {
  unsigned wanted = vpc::MulticastHashIndex(destination);
  for (const MacAddress& m : list)
    if (vpc::MulticastHashIndex(m) == wanted) return true;
  return false;
}

// The MAC control bits of each receive mode (0 and 1: receiver off; 4 differs from 3 only
// through the multicast hash).
constexpr uint32_t kModeBits[] = {0,
                                  0,
                                  hw::MAC_RECEIVE_ENABLE,
                                  hw::MAC_RECEIVE_ENABLE | hw::MAC_BROADCAST,
                                  hw::MAC_RECEIVE_ENABLE | hw::MAC_BROADCAST,
                                  hw::MAC_RECEIVE_ENABLE | hw::MAC_BROADCAST | hw::MAC_ALL_MULTICAST,
                                  hw::MAC_RECEIVE_ENABLE | hw::MAC_BROADCAST | hw::MAC_ALL_MULTICAST |
                                      hw::MAC_PROMISCUOUS};

bool Episode::PassesFilters(const Frame& frame, const Filters& filters) const {
  uint32_t bits = kModeBits[std::min<uint16_t>(filters.mode, 6)];
  if (no_promisc_) bits &= ~hw::MAC_PROMISCUOUS;
  if (frame.size() < vpc::kEthernetHeaderSize) return false;
  if (bits & hw::MAC_PROMISCUOUS) return true;
  MacAddress destination;
  std::copy(frame.begin(), frame.begin() + 6, destination.begin());
  if (destination == vpc::kBroadcastMac) return bits & hw::MAC_BROADCAST;
  if (!vpc::IsGroupAddress(destination.data())) return destination == filters.station;
  if (bits & hw::MAC_ALL_MULTICAST) return true;
  return HashHit(filters.mcast, destination);
}

// The filters a call of 2, 20, 22 or 25 leaves when it succeeds as predicted.
Filters Episode::FiltersAfter(const Registers& in, const Registers& out) {
  ModelTable handles = handles_;
  Filters before = CurrentFilters();
  ApplySuccess(in, out);
  Filters after = CurrentFilters();
  handles_ = handles;
  hw_mode_ = before.mode;
  mcast_ = before.mcast;
  station_ = before.station;
  return after;
}

// The controller's decision for FRAME now, as the driver must have set it up with FILTERS and
// the LINK it has seen: the receiver on while the link is up and a mode above 1 is in force,
// the filters of that mode with the station address and the multicast list, the maximum
// length, and room in the ring or its FIFO.
Fate Episode::PredictArrival(const Frame& frame, const Filters& filters, bool link) const {
  uint32_t mode_bits = kModeBits[std::min<uint16_t>(filters.mode, 6)];
  if (removed_ || !board_up_ || !nic_->phy().link_up() || !link || !(mode_bits & hw::MAC_RECEIVE_ENABLE))
    return Fate::ReceiverOff;
  if (!PassesFilters(frame, filters)) return Fate::Filtered;
  if (frame.size() + kFcs > kMaxFrameWithFcs) return Fate::TooLong;
  vpc::Q7RingState ring = nic_->ring_state();
  if ((ring.rx_fifo > 0 || ring.rx_filled >= hw::RX_ENTRY_COUNT) && ring.rx_fifo >= kFifoFrames) return Fate::RingFull;
  return Fate::InRing;
}

// What the driver must do with an entry: an error for a bad status or an impossible length;
// else the class and type (after the NetWare conversion) pick the handle, the highest that
// qualifies, or none.
Handling Episode::PredictHandling(const InjectedFrame& f, const ModelTable& table) const {
  Handling h;
  if (!f.status_ok || f.status_length < kMinStatusLength || f.status_length > kMaxStatusLength) return h;
  h.length = uint16_t(f.status_length - kFcs);
  h.bytes.assign(f.bytes.begin(), f.bytes.begin() + std::min<size_t>(h.length, f.bytes.size()));
  Frame& bytes = h.bytes;
  uint8_t frame_class = vpc::GetBe16(bytes.data() + 12) <= 1500 ? 11 : 1;
  size_t type_at = frame_class == 11 ? 14 : 12;
  if (netware_) {
    if (frame_class == 11 && bytes[14] == 0xFF && bytes[15] == 0xFF) {
      bytes[12] = 0x81, bytes[13] = 0x37, frame_class = 1, type_at = 12;
    } else if (frame_class == 1 && bytes[12] == 0x81 && bytes[13] == 0x37) {
      bytes[13] = 0x38;
    }
  }
  h.fate = Fate::Unmatched;
  for (int i = api::HANDLE_COUNT - 1; i >= 0; --i) {
    const ModelHandle& m = table[i];
    if (!m.in_use || m.receiver == FarAddress{}) continue;
    if (m.type.empty()) {
      if (m.if_class == 11 && frame_class != 11) continue;
    } else if (m.if_class != frame_class || type_at + m.type.size() > bytes.size() ||
               !std::equal(m.type.begin(), m.type.end(), bytes.begin() + long(type_at))) {
      continue;
    }
    h.fate = Fate::Delivered;
    h.handle = i;
    return h;
  }
  return h;
}

void Episode::Inject(uint32_t sequence, bool bad_status) {
  Figures& fig = campaign_.figures();
  on_the_way_--;
  InjectedFrame& f = frames_[sequence];
  // A few frames after a removal tell whether the controller is off; the rest of a long train
  // would tell nothing more, and go to the next episode.
  if (removed_ && arrived_after_removal_ >= kFramesAfterRemoval) {
    f.fate = Fate::NotSent;
    fig.frames_injected--;
    frames_left_++;
    return;
  }
  if (removed_) arrived_after_removal_++;
  // While a call reprograms the controller the filters are the old ones or those it leaves (a
  // multicast list rebuilt bit by bit may also miss an address for a moment); before the
  // driver has seen a link change, the receiver is on or off as the link was. Through a reset
  // or a bring-up the model does not follow the controller: its decision is taken as it comes.
  std::vector<Filters> states = {CurrentFilters()};
  bool predictable = true, rebuilding_hash = false, stopping = false;
  if (!removed_)
    for (const Reprogramming& r : reprogramming_) {
      predictable &= r.predictable;
      stopping |= r.stops;
      if (!r.after) continue;
      rebuilding_hash |= r.after->mcast != mcast_;
      states.push_back(*r.after);
    }
  std::vector<Fate> allowed;
  for (const Filters& state : states) {
    allowed.push_back(PredictArrival(f.bytes, state, believed_link_));
    if (!removed_ && !LinkSettled()) allowed.push_back(PredictArrival(f.bytes, state, !believed_link_));
  }
  if (rebuilding_hash) allowed.push_back(Fate::Filtered);
  if (stopping) allowed.push_back(Fate::ReceiverOff);
  Fate predicted = allowed.front();
  vpc::Q7Faults& faults = nic_->faults();
  bool clear_ok = false;
  std::optional<uint16_t> length;
  if (bad_status) {
    // The entry the frame is written into gets an error status or an impossible length.
    faults.rx_bad_status_count = 1;
    if (random_.chance(0.5)) {
      clear_ok = true;
    } else {
      clear_ok = random_.chance(0.3);
      static const uint16_t kImpossible[] = {0, 4, 47, 1529, 1536, 1537, 2047};
      length = kImpossible[random_.below(7)];
    }
    faults.rx_clear_ok = clear_ok;
    faults.rx_length = length;
  }
  const vpc::Q7Counters before = nic_->counters();
  nic_->frame_from_wire(f.bytes);
  const vpc::Q7Counters& after = nic_->counters();
  f.status_length = uint16_t(std::min<size_t>(f.bytes.size() + kFcs, hw::STATUS_LENGTH));
  if (bad_status && faults.rx_bad_status_count == 0) {
    f.status_ok = !clear_ok;
    if (length) f.status_length = *length;
    fig.faults[length ? "receive status with an impossible length" : "receive status with an error"]++;
  }
  faults.rx_bad_status_count = 0;
  faults.rx_clear_ok = false;
  faults.rx_length.reset();
  bool malformed = !f.status_ok || f.status_length < kMinStatusLength || f.bytes.size() + kFcs > kMaxFrameWithFcs;
  (malformed ? fig.frames_malformed : fig.frames_good)++;

  Fate got = after.rx_disabled > before.rx_disabled   ? Fate::ReceiverOff
             : after.rx_filtered > before.rx_filtered ? Fate::Filtered
             : after.rx_too_long > before.rx_too_long ? Fate::TooLong
             : after.rx_dropped > before.rx_dropped   ? Fate::RingFull
                                                      : Fate::InRing;
  f.fate = got;
  if (got == Fate::InRing) {
    f.generation = after.soft_resets;
    ring_.push_back(sequence);
  }
  switch (got) {
    case Fate::ReceiverOff: (removed_ ? fig.after_removal : fig.receiver_off)++; break;
    case Fate::Filtered: fig.filtered++; break;
    case Fate::TooLong: fig.too_long++; break;
    case Fate::RingFull: fig.dropped_ring_full++; break;
    default: break;
  }
  if (!predictable) {
    fig.arrived_unpredicted++;
  } else if (std::find(allowed.begin(), allowed.end(), got) == allowed.end()) {
    fig.frames_misjudged++;
    Fail("frame " + std::to_string(sequence) + " (" + std::to_string(f.bytes.size()) + " bytes to " +
         MacText(f.bytes.size() >= 6 ? f.bytes.data() : (const uint8_t*)"\0\0\0\0\0\0") + (removed_ ? ", after removal" : "") +
         "): " + FateName(got) + ", the model predicts " + FateName(predicted) + " (mode " + std::to_string(hw_mode_) +
         ", link " + (nic_->phy().link_up() ? "up" : "down") + ", MAC control " +
         Hex(nic_->peek_register(hw::REG_MAC_CONTROL.offset), 8) + ")");
  }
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

void Episode::Sync(const std::string& where) {
  SettleRing(where);
  CompareStatistics(where);
}

// The frames the driver has given back since the last look, and those a reset dropped. A
// reset drops everything the controller holds; what was taken before it was given back or
// dropped, in that order, and what was taken after it comes behind.
void Episode::SettleRing(const std::string& where) {
  const vpc::Q7Counters& c = nic_->counters();
  vpc::Q7RingState ring = nic_->ring_state();
  uint64_t dropped = c.rx_reset_discarded - reset_dropped_seen_;
  reset_dropped_seen_ = c.rx_reset_discarded;
  uint64_t held = ring.rx_filled + ring.rx_fifo;
  if (ring_.size() < dropped + held) {
    Fail(where + ": the controller holds " + std::to_string(held) + " frames and dropped " + std::to_string(dropped) +
         ", of " + std::to_string(ring_.size()) + " it took");
    return;
  }
  uint64_t back = ring_.size() - dropped - held;
  if (dropped > 0) {
    uint64_t old = 0;
    while (old < ring_.size() && frames_[ring_[old]].generation < c.soft_resets) ++old;
    if (old < dropped || back < old - dropped) {
      Fail(where + ": a reset dropped " + std::to_string(dropped) + " frames, " + std::to_string(old) +
           " were taken before it");
      return;
    }
    for (uint64_t i = old - dropped; i > 0; --i, --back) {
      Settle(ring_.front(), where);
      ring_.pop_front();
    }
    for (uint64_t i = 0; i < dropped; ++i) {
      frames_[ring_.front()].fate = Fate::DroppedByReset;
      campaign_.figures().dropped_by_reset++;
      ring_.pop_front();
    }
  }
  for (; back > 0; --back) {
    Settle(ring_.front(), where);
    ring_.pop_front();
  }
}

// One frame the driver has given back: its fate as the upcalls showed it, or, without upcalls,
// as the model predicts it; counted as the driver must count it.
void Episode::Settle(uint32_t sequence, const std::string& where) {
  Figures& fig = campaign_.figures();
  InjectedFrame& f = frames_[sequence];
  std::string name = where + ": frame " + std::to_string(sequence) + " (" + std::to_string(f.bytes.size()) + " bytes)";
  if (delivery_.open && delivery_.frame == sequence) {
    Fail(name + " was given back between its two upcalls");
    delivery_.open = false;
  }
  Fate fate = f.upcalls;
  if (fate == Fate::Scheduled && f.upcall_handle >= 0) {
    fate = Fate::Delivered;  // answered with a buffer, no second call (reported there)
  } else if (fate == Fate::Scheduled) {
    Handling h = PredictHandling(f, handles_);
    fate = h.fate;
    if (fate == Fate::Delivered) {
      fig.frames_misjudged++;
      Fail(name + " for handle " + std::to_string(h.handle) + " was given back without an upcall");
      fate = Fate::Unmatched;
    }
  }
  f.fate = fate;
  switch (fate) {
    case Fate::Delivered:
      packets_in_++;
      bytes_in_ += uint32_t(f.status_length - kFcs);
      fig.delivered++;
      break;
    case Fate::Refused:
      packets_lost_++;
      fig.refused++;
      break;
    case Fate::Unmatched:
      packets_lost_++;
      fig.unmatched++;
      break;
    default:
      errors_in_++;
      fig.errors++;
      break;
  }
}

// The receive statistics, exactly as the frames given back make them. After a difference the
// model takes the driver's figures, so that one fault is one failure.
void Episode::CompareStatistics(const std::string& where) {
  api::Statistics s = Statistics();
  std::string differences;
  auto compare = [&](const char* name, uint32_t& model, uint32_t driver) {
    if (driver == model) return;
    differences += std::string(" ") + name + " " + std::to_string(driver) + " (model " + std::to_string(model) + ")";
    model = driver;
  };
  compare("packets_in", packets_in_, s.packets_in);
  compare("bytes_in", bytes_in_, s.bytes_in);
  compare("packets_lost", packets_lost_, s.packets_lost);
  compare("errors_in", errors_in_, s.errors_in);
  if (!differences.empty()) Fail(where + ": statistics" + differences);
}

// Once the driver has serviced the PHY's last event (none is pending at the controller), it
// must see the link as the PHY has it.
void Episode::SettleLink() {
  if (nic_->peek_register(hw::REG_INT_STATUS.offset) & hw::INT_PHY_EVENT) return;
  believed_link_ = nic_->phy().link_up();
  believed_full_duplex_ = nic_->phy().link_mode().full_duplex;
  link_changes_seen_ = nic_->phy().link_changes();
}

// Transmit accounting: the statuses reclaimed since the model last looked, between LOW and
// HIGH of them, each against what the wire saw.
void Episode::AccountTransmits(const api::DriverState& s, const std::string& w, uint64_t low, uint64_t high) {
  uint64_t out_delta = uint32_t(s.statistics.packets_out - packets_out_);
  uint64_t err_delta = uint32_t(s.statistics.errors_out - errors_out_);
  uint64_t reclaimed = out_delta + err_delta;
  if (reclaimed < low || reclaimed > high)
    Fail(w + ": " + std::to_string(reclaimed) + " transmit statuses reclaimed, " +
         (low == high ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(high)) +
         " were there to reclaim");
  uint64_t ok = 0, failed = 0;
  uint32_t bytes = 0;
  for (uint64_t i = 0; i < reclaimed && !tx_.empty(); ++i) {
    SentFrame f = tx_.front();
    tx_.pop_front();
    if (f.fate == SentFrame::Fate::OnWire) {
      ok++;
      bytes += uint32_t(f.bytes.size());
    } else {
      failed++;
    }
  }
  if (ok != out_delta || failed != err_delta || uint32_t(s.statistics.bytes_out - bytes_out_) != bytes)
    Fail(w + ": transmit counters: +" + std::to_string(out_delta) + " sent, +" + std::to_string(err_delta) +
         " failed, +" + std::to_string(uint32_t(s.statistics.bytes_out - bytes_out_)) + " bytes; the wire saw " +
         std::to_string(ok) + " of them (" + std::to_string(bytes) + " bytes), " + std::to_string(failed) + " not");
  packets_out_ = s.statistics.packets_out;
  errors_out_ = s.statistics.errors_out;
  bytes_out_ = s.statistics.bytes_out;
  statuses_consumed_ += reclaimed;
}

// The driver's memory and the controller's registers against the model.
void Episode::CheckState(const char* where) {
  if (removed_ || dead_) return;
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
  if (perm_known_ && !std::equal(perm_.begin(), perm_.end(), s.perm_addr)) Fail(w + "permanent address differs");
  if (s.rx_next >= hw::RX_ENTRY_COUNT || s.rx_mailbox != s.rx_next) Fail(w + "receive ring indices");
  if (s.txd_next % 4 || s.txd_clean % 4 || s.txd_next >= hw::TXD_AREA_SIZE || s.txd_clean >= hw::TXD_AREA_SIZE ||
      s.txs_next >= hw::TXS_ENTRY_COUNT || s.txs_clean >= hw::TXS_ENTRY_COUNT)
    Fail(w + "transmit ring indices");
  if (s.in_startup) Fail(w + "in_startup set");
  if (machine_->read8(Sym(symbols_.isr_busy))) Fail(w + "isr_busy left set");
  if (machine_->read16(Sym(symbols_.stack_free_top)) != symbols_.resident_end) Fail(w + "stack_free_top not back at the top");
  uint32_t queued = (s.txs_next - s.txs_clean) & (hw::TXS_ENTRY_COUNT - 1);
  if (queued != tx_.size()) Fail(w + std::to_string(queued) + " frames queued, the model has " + std::to_string(tx_.size()));
  // The controller as the driver must have programmed it, from the model's mode and the
  // PHY's link once the driver has seen its last change.
  if (board_up_ && LinkSettled() && !(nic_->peek_register(hw::REG_INT_STATUS.offset) & hw::INT_PHY_EVENT)) {
    uint32_t got = nic_->peek_register(hw::REG_MAC_CONTROL.offset);
    if (believed_link_) {
      uint32_t mac = hw::MAC_CONTROL_BASE | kModeBits[std::min<uint16_t>(hw_mode_, 6)];
      if (no_promisc_) mac &= ~hw::MAC_PROMISCUOUS;
      if (believed_full_duplex_) mac |= hw::MAC_FULL_DUPLEX;
      if (got != mac) Fail(w + "MAC control " + Hex(got, 8) + ", expected " + Hex(mac, 8));
    } else if (got & hw::MAC_RECEIVE_ENABLE) {
      Fail(w + "MAC control " + Hex(got, 8) + ": the receiver on with the link down");
    }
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

void Episode::CheckRemoval() {
  auto fail = [&](const std::string& what) { Fail("after removal: " + what); };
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
  removed_rx_frames_ = nic_->counters().rx_frames;
  removed_at_ = machine_->now();
}

// Frames keep coming after the removal: they must find the receiver off, and the controller
// must neither write into the memory the driver gave back nor raise its line.
void Episode::AfterRemoval() {
  SettleRing("at the removal");
  if (frames_left_ > 0) ScheduleTrain(std::min<uint64_t>(frames_left_, random_.range(1, 8)));
  for (int i = 0; i < 1000 && on_the_way_ > 0 && Alive("the time after removal"); ++i)
    machine_->advance(vpc::kMillisecond);
  machine_->advance(2 * vpc::kMillisecond);
  if (!Alive("the time after removal")) return;
  SettleRing("after removal");
  if (nic_->counters().rx_frames != removed_rx_frames_)
    Fail("after removal: the controller wrote " + std::to_string(nic_->counters().rx_frames - removed_rx_frames_) +
         " frames into the memory the driver gave back");
  if (nic_->interrupt_asserted()) Fail("after removal: the controller holds its interrupt line asserted");
  uint64_t interrupts = 0;
  for (const vpc::InterruptRecord& r : machine_->interrupt_log()) interrupts += r.line == irq_ && r.time >= removed_at_;
  if (interrupts) Fail("after removal: " + std::to_string(interrupts) + " interrupts of the controller's line");
}

// Ends the episode by removing the driver: its handles released but one, then terminate, or
// the same through `q7 -u`.
void Episode::Remove() {
  for (uint16_t h = 0; h < api::HANDLE_COUNT && !dead_; ++h) {
    if (!handles_[h].in_use) continue;
    Registers in = RandomRegisters(Function::RELEASE_TYPE);
    in.set_bx(h);
    Call(in, false);
  }
  if (dead_) return;
  if (random_.chance(0.5)) {
    Registers in = RandomRegisters(Function::ACCESS_TYPE);
    in.set_al(1), in.set_bx(0xFFFF), in.set_dl(0), in.set_cx(0);
    if (Call(in, false)) {
      Registers t = RandomRegisters(Function::TERMINATE);
      t.set_bx(State().reply_handle);
      Call(t, false);
    }
  } else {
    std::string command = campaign_.program + " -u 0x" + Hex(packet_vector_, 2);
    reprogramming_.push_back({true, true, std::nullopt});
    vpc::ProgramResult r = machine_->run(command);
    reprogramming_.pop_back();
    if (!Alive(command)) return;
    if (r.stdout_text.find("Uninstall completed.") == std::string::npos) {
      Fail(command + ": " + r.stdout_text);
    } else {
      removed_ = true;
      campaign_.figures().removals++;
      CheckRemoval();
    }
  }
  if (!removed_ && !dead_) Fail("the driver could not be removed");
}

// ---- The episode's steps

void Episode::Run(uint64_t calls, uint64_t frames) {
  Figures& fig = campaign_.figures();
  calls_left_ = calls;
  frames_left_ = frames;
  frames_per_call_ = calls ? double(frames) / double(calls) : 0;
  next_train_ = TrainSize();
  for (int quiet = 0; !campaign_.Stopped() && !removed_ && !dead_ && (calls_left_ > 0 || frames_left_ > 0 || FramesPending());) {
    MaybeStartTrain();
    uint32_t step = random_.below(100);
    if (calls_left_ > 0 && step < 90) {
      calls_left_--;
      frame_credit_ += frames_per_call_;
      RandomCall();
      continue;
    }
    if (calls_left_ > 0 && step < 92) {
      // A program that keeps interrupts disabled for a while: frames pile up in the ring.
      Registers in = machine_->client_registers();
      in.ecx = random_.range(2000, 40000);
      machine_->far_call(busy_loop_, in);
      fig.faults["client keeping interrupts disabled for 20 to 400 us"]++;
    } else if (calls_left_ > 0 && step < 93 && random_.chance(0.1)) {
      // A link flap: the cable out for a moment, and calls go on while the link comes back.
      nic_->phy().flap(random_.range(1, 3000) * vpc::kMicrosecond);
      fig.faults["link flap"]++;
      machine_->advance(random_.range(100, 5000) * vpc::kMicrosecond);
    } else {
      machine_->advance(random_.range(1, 500) * vpc::kMicrosecond);
      if (calls_left_ == 0 && ++quiet > 20000) {
        Fail(std::to_string(ring_.size()) + " frames stay in the ring: the driver does not take them");
        break;
      }
    }
    if (!Alive("a pause")) break;
    LookAtInterrupts();
    uint64_t statuses = TxStatuses();
    AccountTransmits(State(), "after a pause", 0, nested_sends_ && statuses > statuses_consumed_ ? statuses - statuses_consumed_ : 0);
    nested_sends_ = 0;
    Sync("after a pause");
    SettleLink();
    CheckState("after a pause");
  }
  if (!removed_ && !dead_ && !campaign_.Stopped()) Remove();
  if (removed_ && !dead_) {
    AfterRemoval();
    for (const InjectedFrame& f : frames_)
      if (f.fate == Fate::Scheduled || f.fate == Fate::InRing) fig.lost_uncounted++;
  }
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
  if (!machine_->reports().empty() && !dead_) Fail("machine reports:\n" + machine_->reports_text());
  fig.violations += nic_->violations().size();
  if (!nic_->violations().empty()) Fail("controller protocol violations:\n" + nic_->violations_text());
  vpc::ExecutionCounts counts = machine_->counts();
  fig.instructions += counts.instructions + counts.rep_iterations;
  fig.driver_instructions += machine_->range_instructions(image_range_);
  fig.virtual_ns += machine_->now();
}

// ---- The campaign

Figures Campaign::Run() {
  // The driver: a q7.com, or a folder that holds one; its map beside it, of the same name.
  std::string path = options_.driver;
  size_t slash = path.rfind('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = file.rfind('.');
  if (dot != std::string::npos && (file.substr(dot) == ".com" || file.substr(dot) == ".COM")) {
    driver_dir = slash == std::string::npos ? "." : path.substr(0, slash);
    program = file.substr(0, dot);
  } else {
    driver_dir = path;
    program = "q7";
  }
  map_path = driver_dir + "/" + program + ".map";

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
    calls_left -= calls - episode.calls_left();
    frames_left -= frames - episode.frames_left();
    if (options_.progress && number % 10 == 0)
      options_.progress("episode " + std::to_string(number) + ": " + std::to_string(figures_.calls) + " calls, " +
                        std::to_string(figures_.frames_injected) + " frames, " +
                        std::to_string(figures_.failures.size()) + " failures");
  }
  figures_.host_seconds = Seconds();
  return figures_;
}

}  // namespace

Figures RunCampaign(const CampaignOptions& options) {
  Campaign campaign(options);
  return campaign.Run();
}

std::string FormatFigures(const Figures& f) {
  std::string text;
  auto line = [&](const std::string& name, uint64_t value, const std::string& note = "") {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "  %-52s %llu%s\n", name.c_str(), (unsigned long long)value, note.c_str());
    text += buffer;
  };
  text += "seed " + std::to_string(f.seed) + "\n";
  line("episodes (installations)", f.episodes);
  line("removals", f.removals);
  line("calls fuzzed", f.calls);
  char share[48];
  std::snprintf(share, sizeof share, " (%.1f%%)", f.calls ? 100.0 * double(f.calls_with_frames_pending) / double(f.calls) : 0);
  line("  made while frames were pending", f.calls_with_frames_pending, share);
  uint64_t refused_calls = 0;
  for (int code = 1; code < 16; ++code) refused_calls += f.calls_by_result[code];
  line("  answered with an error (carry set)", refused_calls);
  line("nested calls from upcalls", f.nested_calls);
  if (f.foreign_stack_calls) line("  from stacks of their own", f.foreign_stack_calls);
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
  line("  dropped by a reset of the controller", f.dropped_by_reset);
  line("  arrived after removal (receiver off)", f.after_removal);
  line("  arrived in a reset to a generated address", f.arrived_unpredicted);
  line("frames sent", f.frames_sent);
  for (const auto& [kind, n] : f.faults) line("fault: " + kind, n);
  line("crashes", f.crashes);
  line("hangs", f.hangs);
  line("stray writes", f.stray_writes);
  line("segment overruns", f.segment_overruns);
  line("controller protocol violations", f.violations);
  line("frames with another fate than predicted", f.frames_misjudged);
  line("frames lost without being counted", f.lost_uncounted);
  line("calls and interrupts beyond their bound", f.over_bound);
  line("differences from the model", f.model_mismatches);
  line("guest instructions", f.instructions);
  line("  of them in the driver", f.driver_instructions);
  text += "slowest (guest instructions, nested calls and interrupts apart):\n";
  for (const auto& [function, s] : f.slowest_calls)
    line(function == 256  ? std::string("the delayed bring-up")
         : function < 0   ? std::string("a function number without an operation")
                          : "function " + std::to_string(function),
         s.instructions);
  line("an interrupt of the controller (" + std::to_string(f.interrupts) + ")", f.slowest_interrupt.instructions);
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "host time %.1f s\n", f.host_seconds);
  text += seconds;
  if (f.first_failure_seconds >= 0) {
    std::snprintf(seconds, sizeof seconds, "first failure after %.1f s\n", f.first_failure_seconds);
    text += seconds;
  }
  for (const std::string& failure : f.failures) text += "FAIL " + failure + "\n";
  return text;
}

}  // namespace robustness
