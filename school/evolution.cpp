#include "school/evolution.h"

#include <exception>
#include <optional>

#include "common/errors.h"

namespace kestrin::school {
namespace {

// The score of a token list, the list of tree file `file` (the current
// model, or one of the store's). In a step the file's key (FileKey) finds
// a list already scored in the step, or scored in the step before and
// scored again since, without a pass over its cells.
long double ScoreList(School& school, const gp::TokenList& list, int file) {
  gp::Evaluator& evaluator = *school.evaluator;
  if (!school.scoreMemoOn) return evaluator.SchoolScore(list, school.dims, school.Extra());
  StepScores& memo = school.scoreMemo;
  ScoreMemo& now = memo.now();
  const ScoreMemo* older = memo.older();
  FileKey& key = school.fileKeys[file];
  if (key.memo == now.contents()) return now.At(key.entry).score;
  // The list's entry in the step before.
  std::optional<std::uint32_t> before;
  if (older != nullptr && key.memo == older->contents()) {
    before = key.entry;
    const std::uint32_t carried = memo.carried(key.entry);
    if (carried != StepScores::kNoEntry) {
      key.memo = now.contents();
      key.entry = carried;
      return now.At(carried).score;
    }
  }
  if (!key.hashKnown) {
    key.hash = ScoreMemo::Hash(list);
    key.hashKnown = true;
  }
  const std::uint64_t hash = key.hash;
  const auto remember = [&](std::uint32_t entry) {
    key.memo = now.contents();
    key.entry = entry;
    if (before) memo.carried(*before) = entry;
  };
  if (const std::optional<std::uint32_t> found = now.Lookup(list, hash)) {
    remember(*found);
    return now.At(*found).score;
  }
  if (!before && older != nullptr) before = older->Lookup(list, hash);
  KnownScore score;
  if (before && older->At(*before).errorsKnown) {
    if (const std::optional<long double> shifted = evaluator.SchoolScoreShifted(
            list, school.dims, school.Extra(), older->At(*before).errors, score.errors)) {
      score.score = *shifted;
      score.errorsKnown = true;
      remember(now.Add(list, hash, score));
      return score.score;
    }
  }
  const long long warned = school.warnings.count();
  score.score =
      evaluator.SchoolScore(list, school.dims, school.Extra(), score.errors, score.errorsKnown);
  // A list that warned warns again each time it is scored.
  if (school.warnings.count() == warned) remember(now.Add(list, hash, score));
  return score.score;
}

// REQUIRES: the current list is that of tree file `file`.
long double ScoreCurrent(School& school, int file) {
  return ScoreList(school, school.current, file);
}

// Around the positions of a step: a list scored again in the same step
// takes its first score (a step's data do not change), a list scored in the
// step before is scored from its errors there, and each child file
// is written once, with its final model, when the step finishes (the market
// reads the child buffer only after the step, and no attempt of the step
// reads a file from disk).
class StepScope {
 public:
  explicit StepScope(School& school) : school_(school), writes_(*school.store) {
    school_.scoreMemo.BeginStep(school_.dims, school_.ExtraValues);
    school_.scoreMemoOn = true;
  }
  // Writes the child files; throws IoError as their saves would.
  void Finish() {
    school_.scoreMemoOn = false;
    writes_.Finish();
  }
  ~StepScope() { school_.scoreMemoOn = false; }
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  School& school_;
  gp::DeferredWrites writes_;
};

// Runs the operator chosen by the draw r for position k; the child is in
// slot Second + k afterwards.
void BreedChild(School& school, int k) {
  const SchoolSettings& s = school.settings;
  const int childSlot = school.Second + k;
  const auto r = static_cast<std::int64_t>(school.random(500));
  const gp::ParentSource own{gp::Store::Own, [&school] { return SelectParent(school); }};
  if (r <= s.Reproduct) {
    Reproduction(school, k);
    return;
  }
  if (r <= static_cast<std::int64_t>(s.Reproduct) + s.Mutation) {
    if (s.MutMode == 0) {
      school.breeder->PointMutation(own, childSlot);
    } else {
      school.breeder->SubtreeMutation(own, childSlot);
    }
  } else {
    school.breeder->Crossover(own, childSlot);
  }
  school.fileKeys.Forget(childSlot);
  school.TreeNo[childSlot] = childSlot;
}

}  // namespace

long double ScoreTreeFile(School& school, int treeFile) {
  school.store->LoadTokenList(treeFile, school.current);
  return ScoreCurrent(school, treeFile);
}

void SaveCurrent(School& school, int slot) {
  school.store->SaveTokenList(school.current, slot);
  school.fileKeys.Forget(slot);
  school.TreeNo[slot] = slot;
}

namespace {

// SaveCurrent of the list just loaded from tree file `from`.
void SaveCopyOf(School& school, int from, int slot) {
  SaveCurrent(school, slot);
  school.fileKeys.Copy(from, slot);
}

}  // namespace

int SelectParent(School& school) {
  const int winner = gp::TournamentLowerWins(school.random, school.MapeTable.data());
  return school.TreeNo[school.First + winner];
}

void Reproduction(School& school, int k) {
  const int parent = SelectParent(school);
  school.store->LoadTokenList(parent, school.current);
  SaveCopyOf(school, parent, school.Second + k);
  school.MapeTable[k] = ScoreCurrent(school, school.Second + k);
}

void EvolveStep(School& school) {
  StepScope step(school);
  const int attempts = school.settings.TryNo;  // one attempt is always made
  for (int k = 1; k <= kModels; ++k) {
    const int childSlot = school.Second + k;
    // The old model's score does not change between attempts: computed once.
    std::optional<long double> oldScore;
    int tries = 0;
    for (;;) {
      BreedChild(school, k);
      const long double newScore = ScoreTreeFile(school, school.TreeNo[childSlot]);
      if (!oldScore) oldScore = ScoreTreeFile(school, school.TreeNo[school.First + k]);
      ++tries;
      if (*oldScore > newScore) {  // strictly better: accepted
        school.MapeTable[k] = newScore;
        break;
      }
      if (tries < attempts) continue;
      // Rejected: the old model moves into the child buffer unchanged.
      const int oldFile = school.TreeNo[school.First + k];
      school.store->LoadTokenList(oldFile, school.current);
      school.MapeTable[k] = *oldScore;
      SaveCopyOf(school, oldFile, childSlot);
      break;
    }
  }
  step.Finish();
}

void CopyStep(School& school) {
  StepScope step(school);
  for (int k = 1; k <= kModels; ++k) {
    // What ScoreTreeFile and SaveCurrent do, without loading the list into
    // the current model and printing it again.
    const int file = school.TreeNo[school.First + k];
    school.MapeTable[k] = ScoreList(school, school.store->TokenListOf(file), file);
    school.store->CopyTokenList(file, school.Second + k);
    school.fileKeys.Copy(file, school.Second + k);
    school.TreeNo[school.Second + k] = school.Second + k;
  }
  step.Finish();
}

bool IsEvolveGeneration(std::int32_t Stop_No, std::int32_t G_Gap) {
  if (G_Gap == 0) throw ArithmeticFault("G_Gap = 0: Stop_No mod G_Gap divides by zero");
  return Stop_No % G_Gap == 1 || G_Gap == 1;
}

}  // namespace kestrin::school
