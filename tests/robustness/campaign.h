// A seeded campaign against the resident driver in the virtual PC: random packet-interface
// calls checked against a reference model, receivers that misbehave in every allowed way, and
// frames from the wire, each of which the model predicts (delivered to which handle, refused,
// unmatched, an error, filtered, dropped) from its own state and compares with what happened.
//
//   robustness::CampaignOptions options;
//   options.seed = 7;
//   robustness::Figures figures = robustness::RunCampaign(options);
//   // figures.failures lists every difference from the model and every guard report
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace robustness {

struct CampaignOptions {
  uint64_t seed = 1;
  uint64_t calls = 10000;   // packet-interface calls made by the client (nested calls come on top)
  uint64_t frames = 10000;  // frames injected from the wire, spread over the calls
  // The driver under test: a q7.com (or the folder that holds one), with its q7.map beside it.
  std::string driver;
  size_t max_failures = 20; // the campaign stops after this many
  // Callers that call back from stacks of their own: receivers and completion routines that
  // switch stacks before a nested call, and another program's timer handler that calls the
  // driver where it lets interrupts in. Off only to judge a driver from before the private
  // stack had a block for every entry.
  bool foreign_stacks = true;
  // Called now and then with a line of progress (long campaigns).
  std::function<void(const std::string&)> progress;
};

// The slowest of one kind of call or of the controller's interrupts, in guest instructions
// (REP iterations included) of the call itself: nested calls and interrupts taken inside it
// are counted apart.
struct Slowest {
  uint64_t instructions = 0;
  std::string where;
};

struct Figures {
  uint64_t seed = 0;
  uint64_t episodes = 0;          // installations, each in a fresh machine
  uint64_t removals = 0;          // successful terminates (through the interface or q7 -u)
  uint64_t calls = 0;             // client calls
  uint64_t calls_with_frames_pending = 0;  // made while frames were on their way or in the ring
  uint64_t nested_calls = 0;      // calls made from inside receiver and completion upcalls
  uint64_t foreign_stack_calls = 0;
  uint64_t calls_by_result[16] = {};  // 0 success, else the error code
  uint64_t upcalls = 0;           // receiver and completion upcalls
  // Frames from the wire, each with exactly one fate.
  uint64_t frames_injected = 0;
  uint64_t frames_good = 0;       // a good status and a possible length
  uint64_t frames_malformed = 0;  // error status, impossible length, too short or too long
  uint64_t delivered = 0, refused = 0, unmatched = 0, errors = 0;
  uint64_t dropped_ring_full = 0, filtered = 0, receiver_off = 0, too_long = 0;
  uint64_t dropped_by_reset = 0;  // in the ring when a board sequence reset the controller
  uint64_t after_removal = 0;     // arrived after the driver was removed (the receiver off)
  uint64_t arrived_unpredicted = 0;  // during a reset to an address the model has yet to
                                     // learn: the controller's decision taken as it came
  uint64_t frames_misjudged = 0;  // another fate than the model predicted: must be 0
  uint64_t lost_uncounted = 0;    // no fate at the end: must be 0
  uint64_t frames_sent = 0;       // accepted by send_pkt / as_send_pkt
  uint64_t frames_on_wire = 0;
  std::map<std::string, uint64_t> faults;  // injected, by kind
  // What the guards found (all must be 0).
  uint64_t crashes = 0, hangs = 0, stray_writes = 0, segment_overruns = 0, violations = 0, other_reports = 0;
  uint64_t over_bound = 0;        // calls or interrupts beyond their instruction bound
  uint64_t model_mismatches = 0;
  // The slowest call of each function, and the slowest interrupt of the controller.
  std::map<int, Slowest> slowest_calls;
  Slowest slowest_interrupt;
  uint64_t interrupts = 0;
  // Guest instructions (REP iterations included), all and inside the driver's image.
  uint64_t instructions = 0, driver_instructions = 0;
  uint64_t virtual_ns = 0;
  double host_seconds = 0;
  double first_failure_seconds = -1;  // host time until the first failure (mutation figures)
  std::vector<std::string> failures;  // the first few, with where they happened
};

Figures RunCampaign(const CampaignOptions& options);
std::string FormatFigures(const Figures& figures);

}  // namespace robustness
