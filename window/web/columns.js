// Generated from protocol/schema.h by `python3 -m kestrin.schema write` (from tools/):
// the groups of the statistics row of Data1.txt, by column label.
"use strict";

window.KESTRIN_COLUMN_GROUPS = [
  ["Generation", ["GEN", "P(t+1)", "D(t+1)"]],
  ["Volume", ["BuyNo", "SellNo", "BeSNo", "TotalBid", "TotalOffer"]],
  ["Wealth shares", ["Twealth1", "Twealth2", "Twealth3", "Twealth4", "Twealth5"]],
  ["Trees and forecasts", ["AveDepth", "AveNode", "AveHi", "AveVijs", "AveSigma", "VarDepth", "VarNode", "VarHi", "VarVijs", "VarSigma"]],
  ["Learning", ["SucceedNo", "MartingaleNo", "VisitGenNo", "VisitLibNo"]],
];
