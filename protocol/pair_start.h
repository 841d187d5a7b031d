// The agreement of the pair on the generation at every start of the school.
//
// Both programs resume from their own checkpoints, and the two counters may
// legitimately differ by one: the school one behind (it had not yet done the
// generation the market published, whose signal file is still there) or one
// ahead (the market resumes from the checkpoint before a generation the
// school has already done; it publishes that generation again and the school
// deletes its signal file). Any other pair of counters (a settings file
// edited, a checkpoint of another run put in place) would leave each program
// waiting for a signal file the other never writes or deletes: the school,
// which starts after its market has chosen its generation, refuses to start
// then, before it writes or deletes any file of the exchange, with a message
// that says which file to mend; the market, finding its school ended, fails
// quoting that message.
//
// The market publishes nothing before the school has agreed: it writes
// Agreed = 0 into KestrinA.ini before it starts the school, which writes
// Agreed = 1 once its generation fits, and the market's first generation
// waits for that (or for the school's end, or a stop) before it waits for
// the school's last signal file to go and publishes its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kestrin::protocol {

// Whether a school that waits first for the signal file of generation
// school can go on with a market whose last checkpoint is of generation
// market (1 for a market that starts afresh, whose Stop_No is still 0).
// signalExists tells whether the signal file of a generation is there.
// Holds for
//   school == market;
//   school == market - 1 while the signal file of school is there;
//   school == market + 1 while the signal file of market - 1 is not (the
//     market waits for it to go before it publishes market again).
// The market may have gone on by one generation since it was read (it
// publishes market when the file of market - 1 is gone, then checkpoints
// market + 1): the answer is the same for either counter.
[[nodiscard]] bool PairAgrees(std::int32_t market, std::int32_t school,
                              const std::function<bool(std::int32_t)>& signalExists);

// The market's generation as the school reads it from Kestrin.ini's Stop_No
// at its start: a fresh market (0) is at generation 1.
[[nodiscard]] inline std::int32_t MarketGeneration(std::int32_t stopNo) {
  return stopNo < 1 ? 1 : stopNo;
}

}  // namespace kestrin::protocol
