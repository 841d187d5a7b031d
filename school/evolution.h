// The school's evolution and scoring: once per generation the driver runs
// the evolve step or the copy step. Both fill the child buffer (slots
// Second + 1..Second + 500) and MapeTable with the scores, on the current
// data, of the models now in the child buffer.
//
// Failures (a tree file that cannot be read or written: IoError; a zero in
// DimA[102..111]: ArithmeticFault) propagate to the driver's generation
// guard; the positions already processed keep their new models and scores.
#pragma once

#include "school/school.h"

namespace kestrin::school {

// Loads tree file treeFile as the current token list and returns its
// SchoolScore: the sum of the ten absolute relative errors at t = 111 .. 102
// (gp::kBrokenScore for a model whose evaluation ends without a result).
long double ScoreTreeFile(School& school, int treeFile);

// Saves the current token list as slot `slot`; TreeNo[slot] := slot.
void SaveCurrent(School& school, int slot);

// The tournament over MapeTable: the tree file TreeNo[First + winner].
int SelectParent(School& school);

// Reproduction(k): the winner of a tournament copied into slot Second + k;
// MapeTable[k] := its score at once.
void Reproduction(School& school, int k);

// The evolve step: for each position up to max(1, TryNo) children are bred
// (reproduction, point or subtree mutation, crossover by a draw
// Random(500) against Reproduct and Reproduct + Mutation). A child is
// accepted only when it scores strictly better than the model that held the
// position; otherwise that model moves into the child buffer unchanged.
void EvolveStep(School& school);

// The copy step: every model moves unchanged into the child buffer and is
// scored again on the current data.
void CopyStep(School& school);

// True when generation Stop_No (already advanced) evolves: Stop_No mod G_Gap
// = 1, or G_Gap = 1. G_Gap = 0 throws ArithmeticFault (a division by zero).
bool IsEvolveGeneration(std::int32_t Stop_No, std::int32_t G_Gap);

}  // namespace kestrin::school
