/*
 * Maps tree indices to files, with a per-index cache in between. Loads of own files go through
 * OwnText, which reads a file when its text is not held, and OwnTokens, which parses and checks
 * that text; saves render text first and end in WriteOwn, which skips, defers or writes. Each new
 * cached text takes the next number of versions_, which lets CopyTokenList recognise a repeated
 * copy. During a deferral, new text waits in the cache and its index in pending_ until
 * WriteDeferred runs, called directly or through DeferredWrites. The school's files bypass the
 * cache.
 */
#include "gp/tree_store.h"

#include <stdexcept>
#include <utility>

#include "common/errors.h"
#include "common/files.h"
#include "common/warnings.h"

namespace kestrin::gp {
namespace {

// Indices the cache keeps (tree slots are 0..1000; the rest is read and
// written through).
constexpr int kCachedIndices = 1100;

}  // namespace

std::string TreeFileName(std::string_view dir, std::string_view prefix, int index) {
  if (index < 0) throw std::out_of_range("TreeFileName: negative index " + std::to_string(index));
  // Index 42 gives digit 0 and "0042", 950 gives 9 and "0950", 1234 gives 9 and "1234". The 6 in
  // the reserve below covers the digit, the slash and ".dat".
  const int digit = index >= 1000 ? 9 : index / 100;
  std::string digits = std::to_string(index);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  std::string name;
  name.reserve(dir.size() + prefix.size() + digits.size() + 6);
  name.append(dir);
  name.push_back(static_cast<char>('0' + digit));
  name.push_back('/');
  name.append(prefix);
  name.append(digits);
  name.append(".dat");
  return name;
}

TreeStore::TreeStore(TreeStoreOptions options, const SymbolTable& table, Warnings& warnings)
    : options_(std::move(options)),
      table_(table),
      warnings_(warnings),
      files_(KeptFiles::Capacity(kCachedIndices)) {}

void TreeStore::LoadTokenList(int index, TokenList& out) { out = OwnTokens(index); }

void TreeStore::LoadSchoolTokenList(int index, TokenList& out) {
  const std::string path = SchoolPath(index);
  ParseChecked(ReadFile(path), path, out);
}

Tree TreeStore::LoadSchoolTree(int index, int& nodeCount, int& terminalCount) {
  const std::string path = SchoolPath(index);
  const std::string text = ReadFile(path);
  ParseChecked(text, path, checkedTokens_);
  return ParseTree(text, table_, path, warnings_, nodeCount, terminalCount);
}

Tree TreeStore::LoadTree(int index, int& nodeCount, int& terminalCount) {
  const std::string& text = OwnText(index);
  if (SameCellsInBothForms(text, table_)) {
    // The name is made only for the message of a tree that is too deep (this
    // is the hot path of learning): the error's text then starts with ": ".
    const TokenList& tokens = OwnTokens(index);
    // OwnTokens is called outside the try because its parse errors already carry the path, which
    // the handler would put in front a second time.
    try {
      return BuildTree(tokens, table_, std::string(), warnings_, nodeCount, terminalCount);
    } catch (const IoError& error) {
      throw IoError(OwnPath(index) + error.what());
    }
  }
  // Reached for empty text, which the check refuses, or when the constant symbol is no terminal:
  // the two forms then read different cells, so the tree needs its own parse after the check.
  ParseChecked(text, OwnPath(index), checkedTokens_);
  return ParseTree(text, table_, OwnPath(index), warnings_, nodeCount, terminalCount);
}

void TreeStore::SaveTree(Tree& tree, int index) {
  scratch_.clear();
  AppendPostfix(scratch_, tree.get(), table_);
  tree.reset();
  WriteOwn(index, scratch_);
}

void TreeStore::SaveTokenList(const TokenList& list, int index) {
  scratch_.clear();
  AppendTokens(scratch_, list, table_);
  WriteOwn(index, scratch_);
}

const TokenList& TreeStore::TokenListOf(int index) { return OwnTokens(index); }

void TreeStore::CopyTokenList(int from, int to) {
  CacheEntry* entry = Entry(from);
  if (entry == nullptr || from == to) {
    TokenList list;
    LoadTokenList(from, list);
    SaveTokenList(list, to);
    return;
  }
  const TokenList& tokens = OwnTokens(from);
  CacheEntry* target = Entry(to);
  // Say 5 at version 12 was copied to 9, which became version 13. The copy is skipped while both
  // numbers stand; a new text in either slot takes a fresh number and forces the full path.
  if (target != nullptr && target->hasText && target->copyOf == from &&
      target->copyOfVersion == entry->version && target->version == target->versionAtCopy) {
    return;  // the same copy as last time, of the same text
  }
  if (!entry->tokenTextValid) {
    entry->tokenText.clear();
    AppendTokens(entry->tokenText, tokens, table_);
    entry->tokenTextValid = true;
  }
  WriteOwn(to, entry->tokenText);
  // Recorded only after WriteOwn, which may have given the target a new version.
  if (target != nullptr) {
    target->copyOf = from;
    target->copyOfVersion = entry->version;
    target->versionAtCopy = target->version;
  }
}

const std::string& TreeStore::ReadText(int index) { return OwnText(index); }

void TreeStore::ForgetCache() {
  // Deferred text lives only in cache_, and WriteDeferred indexes cache_ by pending_ without a
  // bounds check, hence the rule that nothing may be pending here.
  cache_.clear();
  files_.CloseAll();
}

void TreeStore::DeferWrites() { deferring_ = true; }

void TreeStore::WriteDeferred() {
  // Cleared before any write, so the deferral is over even when a write throws, and
  // ~DeferredWrites then does not try again.
  deferring_ = false;
  std::size_t done = 0;
  try {
    for (; done < pending_.size(); ++done) {
      CacheEntry& entry = cache_[static_cast<std::size_t>(pending_[done])];
      entry.pending = false;
      // A slot saved as B and then as A again, over a file holding A, needs no write.
      if (entry.fileKnown && entry.fileText == entry.text) continue;
      entry.hasText = false;  // unknown until the write succeeds
      WriteFile(pending_[done], entry.text);
      entry.hasText = true;
    }
  } catch (const IoError&) {
    // What the files from here on hold is not what the store was asked to
    // write: it reads them again.
    for (; done < pending_.size(); ++done) {
      CacheEntry& entry = cache_[static_cast<std::size_t>(pending_[done])];
      entry.pending = false;
      entry.hasText = false;
      entry.tokensValid = false;
      entry.tokenTextValid = false;
    }
    pending_.clear();
    throw;
  }
  pending_.clear();
}

std::string TreeStore::OwnPath(int index) const {
  return TreeFileName(options_.ownDir, "T", index);
}

std::string TreeStore::SchoolPath(int index) const {
  return TreeFileName(options_.schoolDir, "T", index);
}

TreeStore::CacheEntry* TreeStore::Entry(int index) {
  if (index < 0 || index >= kCachedIndices) return nullptr;
  // Sized once to its full length, so entry pointers and references into the cache stay valid
  // until ForgetCache.
  if (cache_.empty()) cache_.resize(kCachedIndices);
  return &cache_[static_cast<std::size_t>(index)];
}

const std::string& TreeStore::OwnText(int index) {
  CacheEntry* entry = Entry(index);
  if (entry == nullptr) {
    uncachedText_ = ReadFile(OwnPath(index));
    return uncachedText_;
  }
  if (!entry->hasText) {
    entry->text = ReadFile(OwnPath(index));
    entry->version = ++versions_;
    entry->hasText = true;
    entry->tokensValid = false;
    entry->tokenTextValid = false;
  }
  return entry->text;
}

const TokenList& TreeStore::OwnTokens(int index) {
  CacheEntry* entry = Entry(index);
  if (entry == nullptr) {
    ParseChecked(OwnText(index), OwnPath(index), uncachedTokens_);
    return uncachedTokens_;
  }
  if (!entry->hasText || !entry->tokensValid) {
    const std::string& text = OwnText(index);
    ParseChecked(text, OwnPath(index), entry->tokens);
    // Set only once the check has passed: a refused text leaves its cells in tokens but unmarked,
    // so the next call parses and refuses it again.
    entry->tokensValid = true;
  }
  return entry->tokens;
}

void TreeStore::ParseChecked(const std::string& text, const std::string& path, TokenList& out) {
  ParseTokenList(text, table_, path, out);
  CheckPostfix(text, out, table_, path);
}

std::string TreeStore::ReadFile(const std::string& path) {
  try {
    return ReadWholeFile(path, kTreeFileLimit);
  } catch (const IoError&) {
    ReportOpenFailure(0, path);
    throw;
  }
}

void TreeStore::WriteOwn(int index, const std::string& text) {
  CacheEntry* entry = Entry(index);
  if (entry != nullptr && entry->hasText && entry->text == text) return;
  if (entry != nullptr && deferring_) {
    if (!entry->pending) {
      entry->pending = true;
      entry->fileKnown = entry->hasText;
      // Only the first deferred save of a slot keeps the old text, so fileText remains what the
      // disk holds however many saves follow.
      if (entry->hasText) entry->fileText.swap(entry->text);
      pending_.push_back(index);
    }
    entry->text.assign(text);
    entry->version = ++versions_;
    entry->hasText = true;
    entry->tokensValid = false;
    entry->tokenTextValid = false;
    return;
  }
  if (entry != nullptr) entry->hasText = false;  // unknown until the write succeeds
  WriteFile(index, text);
  if (entry != nullptr) {
    entry->text.assign(text);
    entry->version = ++versions_;
    entry->hasText = true;
    entry->tokensValid = false;
    entry->tokenTextValid = false;
  }
}

void TreeStore::WriteFile(int index, const std::string& text) {
  // A negative index ends here with std::out_of_range from TreeFileName, before the cast to
  // std::size_t could turn it into a huge one.
  const std::string path = OwnPath(index);
  try {
    files_.Write(static_cast<std::size_t>(index), path, text);
  } catch (const IoError&) {
    ReportOpenFailure(1, path);
    throw;
  }
}

// Does nothing after Finish. Exceptions are swallowed because one leaving a destructor would
// terminate the program, so only Finish lets the caller learn of a failed write.
DeferredWrites::~DeferredWrites() {
  if (!store_.deferring()) return;
  try {
    store_.WriteDeferred();
  } catch (const std::exception&) {
  }
}

void TreeStore::ReportOpenFailure(int mode, const std::string& path) const {
  // Calling an empty std::function would throw std::bad_function_call in place of the IoError
  // being reported.
  if (options_.onOpenFailure) options_.onOpenFailure(mode, path);
}

}  // namespace kestrin::gp
