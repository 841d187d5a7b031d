// Error types shared by every program of the system.
//
// File and conversion errors are exceptions. A program's generation guard
// turns them into an orderly end that writes the control flags; elsewhere the
// program reports the text on standard error and exits non-zero.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrin {

// Base of every error this system raises on purpose.
class KestrinError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that cannot be opened, read or written, or a token in a data file
// that is not a number. The text names the file (and the line where known).
class IoError : public KestrinError {
 public:
  using KestrinError::KestrinError;
};

// A write (or read) the storage itself refused: the disk or the user's quota
// is full (ENOSPC, EDQUOT), the device failed (EIO), or the file system is
// read-only (EROFS). Waiting does not mend it, and every later write to the
// same disk may fail alike, standard error included when it is a file there:
// a program that catches one reports it also where the disk is not needed
// (ShowError with the exception) and ends without waiting for anything.
class DiskError : public IoError {
 public:
  using IoError::IoError;
};

// A settings value that does not convert (empty or not a number). The text
// names the key, the file and the text found.
class ConversionError : public KestrinError {
 public:
  using KestrinError::KestrinError;
};

// A configuration the programs refuse at start-up (for example more symbols
// than the symbol table holds).
class ConfigError : public KestrinError {
 public:
  using KestrinError::KestrinError;
};

// An arithmetic fault (overflow, division by zero, invalid operation) in a
// computation that the system does not catch itself: it takes the failure
// path of the generation in which it happens.
class ArithmeticFault : public KestrinError {
 public:
  using KestrinError::KestrinError;
};

}  // namespace kestrin
