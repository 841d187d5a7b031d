/*
 * Supplies the market with numbers from two text files and moves its lag vectors and histories on
 * by one step. Dividend reads first compare the file's stat data with what was last seen, then
 * draw on a cache that parses only as far as asked. Extra values come instead from text opened
 * once, whose read position moves on with each line. UpdateHistory copies XValues[1] and
 * YValues[1] as they stand, so UpdateLagSeries has to run first for them to reflect the current
 * price.
 */
#include "market/data_series.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace kestrin::market {

long double NumberSequence::Get(std::size_t n) {
  if (n < 1) return 0;
  // If the third number is damaged, failIndex_ is 2: Get(2) still answers from the cache, while
  // Get(3) repeats the stored message without touching the reader, which has already moved.
  if (failure_ && n > failIndex_) throw IoError(*failure_);
  while (numbers_.size() < n) {
    if (!reader_.HasToken()) return 0;  // beyond the last number of the text
    try {
      const long double value = reader_.ReadNumber();
      reader_.SkipLine();
      numbers_.push_back(value);
    } catch (const IoError& e) {
      failure_ = e.what();
      failIndex_ = numbers_.size();
      throw;
    }
  }
  return numbers_[n - 1];
}

DividendFile::DividendFile(std::string path) : path_(std::move(path)) {}

void DividendFile::Refresh() {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    numbers_.reset();
    identity_ = Identity{};
    throw IoError(path_ + ": cannot open the dividend file: " + std::strerror(error));
  }
  const Identity now{
      static_cast<std::int64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
      static_cast<std::int64_t>(info.st_ino), static_cast<std::int64_t>(info.st_dev)};
  if (numbers_ && now == identity_) return;
  // New or changed: its numbers are taken afresh from its start.
  numbers_.reset();
  numbers_.emplace(NumberReader::Open(path_, kDataFileLimit));
  // Set only after a successful open; if Open throws, numbers_ stays empty and the next call tries
  // again.
  identity_ = now;
}

long double DividendFile::Read(int n) {
  Refresh();
  return n < 1 ? 0 : numbers_->Get(static_cast<std::size_t>(n));
}

int DividendFile::CountUpTo(int n) {
  Refresh();
  if (n < 1) return 0;
  numbers_->Get(static_cast<std::size_t>(n));
  // Earlier calls may have read past n: with 10 numbers cached, n = 4 gives 4; a file of 3 gives 3
  // for n = 5.
  return static_cast<int>(std::min<std::size_t>(numbers_->size(), static_cast<std::size_t>(n)));
}

ExtraValuesFile::ExtraValuesFile(const std::string& path, int count)
    : reader_(NumberReader::Open(path, kDataFileLimit)), count_(count) {}

void ExtraValuesFile::ReadLine(long double* values) {
  // Slot 0 is left alone, so values needs room for count_ + 1 elements.
  for (int k = 1; k <= count_; ++k) values[k] = reader_.ReadNumber();
  reader_.SkipLine();
  if (reader_.AtEnd()) reader_.Rewind();
}

int ExtraValuesFile::NumbersUpToALine() const {
  // A separate reader keeps the position of reader_ unchanged.
  NumberReader reader(reader_.name(), reader_.text());
  int found = 0;
  try {
    while (found < count_ && reader.HasToken()) {
      reader.ReadNumber();
      ++found;
    }
  } catch (const IoError&) {
  }
  return found;
}

void ExtraValuesFile::PositionForRestart(int stopNo, long double* values) {
  // The fresh start reads line 1 and every generation body one more before
  // its checkpoint: the checkpoint of generation S was written with line
  // S + 1 read.
  reader_.Rewind();
  for (int n = 0; n <= stopNo; ++n) ReadLine(values);
}

void UpdateLagSeries(Market& market) {
  MarketState& st = market.state;
  // Runs downwards so each value is copied before it is overwritten.
  for (int k = market.symbols.XVarCount; k >= 2; --k) st.XValues[k] = st.XValues[k - 1];
  for (int k = market.symbols.YVarCount; k >= 2; --k) st.YValues[k] = st.YValues[k - 1];
  st.XValues[1] = st.NewPrice;
  st.YValues[1] = st.NewPrice + st.NewDividend;
  if (market.symbols.ExtraVarCount > 0) {
    if (!market.extra) {
      throw IoError(market.settings.ExData_File + ": the extra-values file is not open");
    }
    market.extra->ReadLine(st.ExtraValues.data());
  }
}

void UpdateHistory(MarketState& st, std::uint8_t Do_Dim) {
  gp::History& h = st.dims;
  const int s = st.Stop_No;
  int at = 111;
  // Generation 111 still fills its own slot; 112 is the first to shift, dropping the oldest entry.
  if (s >= 1 && s <= 111 && Do_Dim != 0) {
    at = s;
  } else {
    for (int k = 1; k <= 110; ++k) {
      h.DimA[k] = h.DimA[k + 1];
      h.DimB[k] = h.DimB[k + 1];
      h.DimC[k] = h.DimC[k + 1];
    }
  }
  h.DimA[at] = st.NewPrice + st.NewDividend;
  h.DimB[at] = st.XValues[1];
  h.DimC[at] = st.YValues[1];
}

}  // namespace kestrin::market
