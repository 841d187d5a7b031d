// The tree files of one program: naming, reading and writing, with a cache.
//
// The file of index n: directory + digit + "/" + prefix + n padded to 4
// digits + ".dat"; the digit is n div 100 for n < 1000 and 9 from 1000 on
// (indices of five digits or more are written unpadded).
//   ("Run/Tree", "T", 7) -> "Run/Tree0/T0007.dat"
//
// The store is the I/O hot path of both programs. It remembers the text of
// every file of its own directory that it has read or written, so it never
// reads a file whose content it holds and never rewrites a file with the
// content it already has, and it keeps the files it wrote open for the next
// rewrite (see common/kept_files.h). The files on disk are always exactly
// what the store was last asked to write. The school's directory (read by the market)
// is written by another process and is always read from disk.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/kept_files.h"
#include "gp/symbols.h"
#include "gp/tree.h"

namespace kestrin {
class Warnings;
}

namespace kestrin::gp {

struct TreeStoreOptions {
  std::string ownDir;     // the store's own tree prefix
  std::string schoolDir;  // the prefix of the school's trees, read only (may be empty)
  // Called when a file cannot be read (mode 0) or written (mode 1), before
  // the IoError goes on to the caller; a program that reports such failures
  // itself passes its report here. Empty: nothing more is done.
  std::function<void(int mode, const std::string& path)> onOpenFailure = {};
};

std::string TreeFileName(std::string_view dir, std::string_view prefix, int index);

// A tree file: one postfix expression of at most the depth limit's levels.
// Trees the programs breed stay far below this.
inline constexpr ReadLimit kTreeFileLimit{std::size_t{16} << 20, "a tree file"};

class TreeStore {
 public:
  TreeStore(TreeStoreOptions options, const SymbolTable& table, Warnings& warnings);
  TreeStore(const TreeStore&) = delete;
  TreeStore& operator=(const TreeStore&) = delete;

  // LoadTokenList(index): the own store (from the cache once read or
  // written). LoadSchoolTokenList: Tree_Path2, always from disk.
  // Throw IoError naming the file when it cannot be read (after
  // onOpenFailure); a bad number after "(" is an IoError too.
  void LoadTokenList(int index, TokenList& out);
  void LoadSchoolTokenList(int index, TokenList& out);
  // LoadTree(index): the own store; LoadSchoolTree: Tree_Path2, always from
  // disk. With LoadTree's stack rules (see ParseTree); counts as LoadTree
  // gives.
  Tree LoadTree(int index, int& nodeCount, int& terminalCount);
  Tree LoadSchoolTree(int index, int& nodeCount, int& terminalCount);
  // Writes the tree (own store); the caller's tree is empty afterwards, also
  // when the write fails. A file whose text is unchanged is not written
  // again; a changed one is overwritten in place and trimmed to size.
  // Throw IoError naming the file when it cannot be written.
  void SaveTree(Tree& tree, int index);
  void SaveTokenList(const TokenList& list, int index);
  // The token list of a file of the own store, from the cache once read or
  // written; the reference holds until the next load or save of that file.
  // Throws as LoadTokenList.
  const TokenList& TokenListOf(int index);
  // The same as LoadTokenList(from, list) and then SaveTokenList(list, to),
  // without building the list: a file is copied in the token form of its
  // tree, kept for it until the file changes.
  void CopyTokenList(int from, int to);
  // The text of a file of the own store (the trader dump of Data2.txt); the
  // reference holds until the next call on the store.
  const std::string& ReadText(int index);

  // Drops every cached text and closes the kept files (after files were
  // changed behind the store).
  // REQUIRES: no writes are deferred.
  void ForgetCache();

  // Deferred writing, for a caller that saves the same slots several times
  // before their files matter to anyone else (the school's steps, whose
  // child buffer the market reads only after the step): from DeferWrites()
  // on, SaveTree and SaveTokenList change only the store's copy of a file's
  // text (which every load of the store sees), and WriteDeferred() then
  // writes each such file whose text differs from what it holds, once, and
  // ends the deferral. A file that cannot be written throws IoError there
  // (after onOpenFailure), as its save would have; the files after it keep
  // their old text, which the store then reads again from disk.
  // Indices the cache does not keep are written at once.
  void DeferWrites();
  void WriteDeferred();
  [[nodiscard]] bool deferring() const { return deferring_; }

  [[nodiscard]] const TreeStoreOptions& options() const { return options_; }

 private:
  struct CacheEntry {
    bool hasText = false;  // text is what the file holds (or, pending, will hold)
    std::string text;
    bool tokensValid = false;  // tokens is ParseTokenList(text)
    TokenList tokens;
    bool tokenTextValid = false;  // tokenText is AppendTokens(tokens)
    std::string tokenText;
    // Deferred: text is not written yet; the file holds fileText when
    // fileKnown.
    bool pending = false;
    bool fileKnown = false;
    std::string fileText;
    // Changes (from the store's count) with every new text, so that a copy
    // that would write what the file already holds is known as such
    // without comparing the texts: copyOf's tokenText at copyOfVersion is
    // this text while version stays versionAtCopy.
    std::uint64_t version = 0;
    int copyOf = -1;
    std::uint64_t copyOfVersion = 0;
    std::uint64_t versionAtCopy = 0;
  };

  std::string OwnPath(int index) const;
  std::string SchoolPath(int index) const;
  CacheEntry* Entry(int index);  // nullptr for indices the cache does not keep
  const std::string& OwnText(int index);
  const TokenList& OwnTokens(int index);
  std::string ReadFile(const std::string& path);
  // ParseTokenList of the text of the file at path, refused as CheckPostfix
  // refuses (a tree file that does not parse).
  void ParseChecked(const std::string& text, const std::string& path, TokenList& out);
  void WriteOwn(int index, const std::string& text);
  void WriteFile(int index, const std::string& text);
  void ReportOpenFailure(int mode, const std::string& path) const;

  TreeStoreOptions options_;
  const SymbolTable& table_;
  Warnings& warnings_;
  std::vector<CacheEntry> cache_;  // by index, own store
  std::string scratch_;
  std::string uncachedText_;
  TokenList uncachedTokens_;
  TokenList checkedTokens_;  // scratch of the checks of LoadTree and LoadSchoolTree
  bool deferring_ = false;
  std::vector<int> pending_;  // indices of the entries with pending text
  std::uint64_t versions_ = 0;
  KeptFiles files_;  // the own files written, by index, kept open
};

// The deferral of a stretch of saves: from construction, the store's saves
// are deferred; Finish() writes them (throwing IoError as their saves would).
// A stretch left by an exception writes what it had saved, as far as that
// goes, so that the error that ended it stays the one reported.
class DeferredWrites {
 public:
  explicit DeferredWrites(TreeStore& store) : store_(store) { store_.DeferWrites(); }
  void Finish() { store_.WriteDeferred(); }
  ~DeferredWrites();
  DeferredWrites(const DeferredWrites&) = delete;
  DeferredWrites& operator=(const DeferredWrites&) = delete;

 private:
  TreeStore& store_;
};

}  // namespace kestrin::gp
