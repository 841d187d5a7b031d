/*
 * Puts the tables of settings keys and columns to work: finding a key, reading and converting its
 * text, refusing a value out of range, laying out the fields of a row, and printing the tables as
 * JSON. A numeric read goes from ReadKeyText through the conversion to CheckKeyRange, which throws
 * before a refused value can be returned. SchemaJson walks each table with AppendList, handing it
 * the function that writes one entry. No state is kept between calls; the tables are constants.
 */
#include "protocol/schema.h"

#include <cctype>

#include "common/errors.h"
#include "common/format.h"
#include "common/ini.h"
#include "protocol/manifest.h"

namespace kestrin::protocol {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for a negative argument other than EOF, which a plain char may hold,
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view TypeName(KeyType type) {
  switch (type) {
    case KeyType::Integer:
      return "int";
    case KeyType::Byte:
      return "byte";
    case KeyType::Real:
      return "real";
    case KeyType::Text:
      return "text";
    case KeyType::Flag:
      return "flag";
  }
  return "text";
}

std::string_view EffectName(Effect effect) {
  switch (effect) {
    case Effect::Yes:
      return "yes";
    case Effect::No:
      return "no";
    case Effect::Control:
      return "flag";
    case Effect::PageOnly:
      return "yes (page only)";
  }
  return "yes";
}

// AtStartUp and WithTheSymbols share one word, so the JSON does not tell them apart.
std::string_view RefusedName(Refused refused) {
  switch (refused) {
    case Refused::AtStartUp:
    case Refused::WithTheSymbols:
      return "start-up";
    case Refused::AtFreshStart:
      return "fresh start";
    case Refused::ByExperiments:
      return "experiments";
  }
  return "start-up";
}

std::string_view FormatName(ColumnFormat format) {
  switch (format) {
    case ColumnFormat::Integer:
      return "integer";
    case ColumnFormat::Fixed:
      return "fixed";
    case ColumnFormat::General:
      return "general";
    case ColumnFormat::Text:
      return "text";
  }
  return "text";
}

std::string Number(long double v) { return std::to_string(static_cast<long long>(v)); }

std::string RangeJson(const KeyRange& r) {
  if (r.kind == RangeKind::Any) return "null";
  std::string out = "{\"kind\": ";
  if (r.kind == RangeKind::NotZero) {
    out += "\"not 0\"";
  } else {
    out += "\"between\", \"min\": " + Number(r.bounds.lo) + ", \"max\": " + Number(r.bounds.hi);
  }
  out += ", \"refused\": " + JsonString(RefusedName(r.refused));
  out += ", \"why\": " + JsonString(r.why) + "}";
  return out;
}

std::string ReadersJson(unsigned readers) {
  constexpr std::pair<unsigned, std::string_view> kNames[] = {{kKestrinp, "Kestrinp"},
                                                              {kKestrinAp, "KestrinAp"},
                                                              {kWardenp, "Wardenp"},
                                                              {kPrimerp, "Primerp"}};
  std::string out = "[";
  for (const auto& [bit, name] : kNames) {
    if ((readers & bit) == 0) continue;
    // A length above 1 means a name already follows the bracket. Readers 3 gives Kestrinp and
    // KestrinAp with one comma between them; 0 gives an empty list.
    if (out.size() > 1) out += ", ";
    out += JsonString(name);
  }
  return out + "]";
}

std::string KeyJson(const SettingsKey& k) {
  std::string out = "{\"file\": " + JsonString(IniFileName(k.file));
  out += ", \"section\": " + JsonString(k.section);
  out += ", \"key\": " + JsonString(k.key);
  out += ", \"type\": " + JsonString(TypeName(k.type));
  out += ", \"range\": " + RangeJson(k.range);
  out += ", \"default\": " + (k.defaultValue.empty() ? "null" : JsonString(k.defaultValue));
  out += ", \"effect\": " + JsonString(EffectName(k.effect));
  out += ", \"why\": " + JsonString(k.why);
  out += ", \"meaning\": " + JsonString(k.meaning);
  out += ", \"read_by\": " + ReadersJson(k.readers) + "}";
  return out;
}

std::string ColumnJson(const Column& c) {
  std::string out = "{\"name\": " + JsonString(c.name);
  out += ", \"database\": " + JsonString(c.database);
  out += ", \"format\": " + JsonString(FormatName(c.format));
  out += ", \"width\": " + std::to_string(c.width);
  out += ", \"decimals\": " +
         (c.format == ColumnFormat::Fixed ? std::to_string(c.decimals) : std::string("null"));
  out += ", \"before\": " + std::to_string(c.before);
  out += ", \"header_indent\": " + std::to_string(c.headerIndent);
  out += ", \"unit\": " + JsonString(c.unit);
  out += ", \"group\": " + JsonString(c.group);
  out += ", \"meaning\": " + JsonString(c.meaning) + "}";
  return out;
}

std::string AgreementJson(const KeyAgreement& a) {
  // Indexed by the number of the AgreeWhen value, so the texts must stand in the enum's order and
  // a new value needs its text here.
  constexpr std::string_view kWhen[] = {"always", "when Extra_Var names a variable",
                                        "when the school reads the window files (its Do_Dim is 0)"};
  std::string out =
      "{\"market\": " + JsonString(std::string(a.marketSection) + "/" + std::string(a.marketKey));
  out +=
      ", \"school\": " + JsonString(std::string(a.schoolSection) + "/" + std::string(a.schoolKey));
  out += ", \"rule\": " + JsonString(a.rule);
  out += ", \"when\": " + JsonString(kWhen[static_cast<int>(a.when)]) + "}";
  return out;
}

template <typename Items, typename ToJson>
void AppendList(std::string& out, const Items& items, ToJson toJson, std::string_view indent) {
  out += "[";
  bool first = true;
  for (const auto& item : items) {
    out += first ? "\n" : ",\n";
    first = false;
    out += indent;
    out += toJson(item);
  }
  out += "\n";
  // The closing bracket stands two columns left of the items: an indent of four blanks leaves two.
  // An indent shorter than two characters would make substr throw.
  out += indent.substr(2);
  out += "]";
}

}  // namespace

std::string_view IniFileName(IniFile file) {
  return file == IniFile::Market ? "Kestrin.ini" : "KestrinA.ini";
}

// The result points into the constant table, so it stays valid for the whole run and is not the
// caller's to free.
const SettingsKey* FindSettingsKey(IniFile file, std::string_view section, std::string_view key) {
  for (const SettingsKey& k : kSettingsKeys) {
    if (k.file == file && SameName(k.section, section) && SameName(k.key, key)) return &k;
  }
  return nullptr;
}

void CheckKeyRange(const SettingsKey& key, long double value, std::string_view text,
                   std::string_view path, bool freshStart) {
  const KeyRange& r = key.range;
  const bool fresh = r.refused == Refused::AtFreshStart;
  // Ranges refused elsewhere pass without a word: G_Gap is marked WithTheSymbols, so even 500
  // returns here. An Irate of 0 passes too unless freshStart is true.
  if (r.refused != Refused::AtStartUp && !(fresh && freshStart)) return;
  if (r.kind == RangeKind::Between) CheckRange(value, r.bounds, text, key.key, path);
  if (r.kind == RangeKind::NotZero && value == 0) {
    throw ConfigError(std::string(path) + ": key " + std::string(key.key) + ": '" +
                      std::string(text) + "' is out of range" +
                      (fresh ? " at a fresh start (Stop_No = 0)" : "") +
                      ": allowed any number but 0 (" + std::string(r.why) + ")");
  }
}

std::string ReadKeyText(const SettingsKey& key, const std::string& path) {
  return ReadIniString(key.section, key.key, path);
}

std::int32_t ReadKeyInteger(const SettingsKey& key, const std::string& path) {
  const std::string text = ReadKeyText(key, path);
  const std::int32_t value = ToInteger(text, key.key, path);
  // A value such as 300 for a Byte key fits the 32-bit integer and is stopped here, by the range 0
  // to 255.
  CheckKeyRange(key, value, text, path);
  return value;
}

long double ReadKeyReal(const SettingsKey& key, const std::string& path) {
  const std::string text = ReadKeyText(key, path);
  const long double value = ToReal(text, key.key, path);
  // freshStart stays false here, so a key refused at a fresh start, such as Irate, needs a
  // separate CheckKeyRange call with true.
  CheckKeyRange(key, value, text, path);
  return value;
}

// The blanks of before come on top of the width: P(t+1) has 2 and 14, so a price of 100 takes 16
// characters. General and Text columns belong to AppendColumnText, as whatever is not Integer is
// written here as fixed-point.
void AppendColumnValue(std::string& out, const Column& c, long double value) {
  out.append(static_cast<std::size_t>(c.before), ' ');
  if (c.format == ColumnFormat::Integer) {
    AppendInteger(out, static_cast<long long>(value), c.width);
  } else {
    AppendFixed(out, value, c.width, c.decimals);
  }
}

void AppendColumnText(std::string& out, const Column& c, std::string_view text) {
  out.append(static_cast<std::size_t>(c.before), ' ');
  // Comparing as int first keeps the unsigned subtraction from wrapping. NaN in a width of 10 gets
  // 7 blanks; longer text is written whole.
  if (static_cast<int>(text.size()) < c.width) out.append(c.width - text.size(), ' ');
  out += text;
}

std::string SchemaJson() {
  std::string out = "{\n  \"format\": 1,\n  \"keys\": ";
  AppendList(out, kSettingsKeys, KeyJson, "    ");
  out += ",\n  \"agreements\": ";
  AppendList(out, kKeyAgreements, AgreementJson, "    ");
  out += ",\n  \"columns\": {\n    \"Data1.txt\": ";
  // The column lists sit one level deeper than the key list, so their indent is six blanks and
  // their closing bracket lands at four.
  AppendList(out, kData1Columns, ColumnJson, "      ");
  out += ",\n    \"Data2.txt\": ";
  AppendList(out, kTraderDumpColumns, ColumnJson, "      ");
  out += ",\n    \"Learning.txt\": ";
  AppendList(out, kLearningColumns, ColumnJson, "      ");
  out += "\n  }\n}\n";
  return out;
}

}  // namespace kestrin::protocol
