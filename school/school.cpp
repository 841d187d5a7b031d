/*
 * Turns a school's settings into its working parts: the symbol table, the tree store, evaluator
 * and breeder built on it, and the paths of its data files. ParseVocabulary must run before
 * MakeEngine, which hands school.symbols to all three parts.
 */
#include "school/school.h"

#include "gp/generate.h"
#include "protocol/signal_files.h"

namespace kestrin::school {

void ParseVocabulary(School& school) {
  school.symbols = gp::SymbolTable::Parse(school.settings.symbols);
  gp::CheckPopulationSize(school.settings.Full, school.settings.Grow);
}

void MakeEngine(School& school) {
  const SchoolSettings& s = school.settings;
  // The callback holds the school by reference, so Stop_No is read when a file fails, not here;
  // the school must not move while the store lives.
  school.store = std::make_unique<gp::TreeStore>(
      gp::TreeStoreOptions{s.Tree_Path, std::string(),
                           [&school](int mode, const std::string& path) {
                             // The school warns, naming its generation, before the error goes on.
                             school.warnings.Warn(
                                 "KestrinA: File(" + std::to_string(school.Stop_No) +
                                 ") Open Fail, Mode=" + std::to_string(mode) + "File Name=" + path);
                           }},
      school.symbols, school.warnings);
  school.evaluator = std::make_unique<gp::Evaluator>(
      school.symbols, gp::EvalParams{s.MaxExp, s.Theta1, s.Theta2}, school.warnings);
  school.breeder =
      std::make_unique<gp::Breeder>(*school.store, school.random, school.symbols, school.warnings,
                                    gp::OperatorParams{s.MutProb, s.DepthLimit, s.LeaveProb});
  // Three extra variables give four zeros, so index 3 is valid.
  school.ExtraValues.assign(static_cast<std::size_t>(school.ExtraVarCount()) + 1, 0.0L);
}

std::string DataPathFile(const School& school, const std::string& name) {
  // Nothing is inserted between the two, so Data_Path must end with its separator.
  return school.settings.Data_Path + name;
}

std::string SignalFile(const School& school, std::int32_t n) {
  return protocol::SignalFileName(school.settings.Data_Path, n);
}

}  // namespace kestrin::school
