/*
 * Finds and sizes the cache entries through which AppendLines copies the text of a number instead
 * of formatting it. AppendLines gets a column's entries from Section before it walks the lines,
 * and asks FindHuge only for huge fixed values.
 */
#include "protocol/checkpoint_text.h"

namespace kestrin {

const CheckpointCache::Entry* CheckpointCache::FindHuge(int section, int line,
                                                        long double value) const {
  const auto population = static_cast<std::size_t>(population_);
  const std::size_t member = static_cast<std::size_t>(line - 1) % population;
  for (int earlier = 0; earlier < section && earlier < static_cast<int>(sections_.size());
       ++earlier) {
    // The sections of members or slots in the fixed form.
    const std::vector<Entry>& entries = sections_[static_cast<std::size_t>(earlier)];
    if (forms_[static_cast<std::size_t>(earlier)] != Form::Fixed ||
        entries.size() % population != 0) {
      continue;
    }
    for (std::size_t at = member; at < entries.size(); at += population) {
      if (entries[at].Holds(value)) return &entries[at];
    }
  }
  return nullptr;
}

CheckpointCache::Entry* CheckpointCache::Section(int section, int count, Form form) {
  if (sections_.size() <= static_cast<std::size_t>(section)) {
    sections_.resize(static_cast<std::size_t>(section) + 1);
    forms_.resize(static_cast<std::size_t>(section) + 1);
  }
  forms_[static_cast<std::size_t>(section)] = form;
  std::vector<Entry>& entries = sections_[static_cast<std::size_t>(section)];
  // An unchanged count keeps the entries for comparison; another count replaces them with invalid
  // ones, so Holds fails and nothing stale is copied.
  if (entries.size() != static_cast<std::size_t>(count)) {
    entries.clear();
    entries.resize(static_cast<std::size_t>(count));
  }
  return entries.data();
}

}  // namespace kestrin
