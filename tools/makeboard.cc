// makeboard: writes the bundled sample .12 board.
//
//   makeboard <board-root>
//
// writes <board-root>/bbs/sys_use/data/{users.hdr,groupusr.dat,sl.dat,
// msgbases.dat,echos.dat,messages.hdr}, making the directories it needs.
// The output depends on nothing but this file: the pseudo-random choices come
// from a fixed starting state and the dates from a fixed first day, so the
// committed board under examples/board can always be rebuilt byte for byte.
//
// The converters read only a few fields of these records (the user's name
// and level, the area record's fields, the header's area number). The other
// bytes are filled the way a lived-in board would have them, so that the
// sample looks like one when a person opens it, but nothing depends on them.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/boardfiles.h"

namespace {

// --- bytes -----------------------------------------------------------------

// Values are wrapped to the field's width.
void PutLe16(std::string& out, int32_t value) {
  out += stormhold::Le16Bytes(static_cast<int16_t>(static_cast<uint16_t>(value)));
}

void PutLe32(std::string& out, int64_t value) {
  out += stormhold::Le32Bytes(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

// A fixed-width text field: cut, or filled on the right with blanks.
void PutText(std::string& out, const std::string& text, size_t width) {
  std::string field = text.substr(0, width);
  field.resize(width, ' ');
  out += field;
}

void PutZeros(std::string& out, size_t count) { out.append(count, '\0'); }

// The board's conversion to capitals: a-z, and the small letters of code
// page 850 that have a capital (plus the three that fold to Y, A and O).
unsigned char Capital(unsigned char c) {
  static const unsigned char kPairs[][2] = {
      {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0xB6}, {0x84, 0x8E}, {0x85, 0xB7}, {0x86, 0x8F},
      {0x87, 0x80}, {0x88, 0xD2}, {0x89, 0xD3}, {0x8A, 0xD4}, {0x8B, 0xD8}, {0x8C, 0xD7},
      {0x8D, 0xDE}, {0x91, 0x92}, {0x93, 0xE2}, {0x94, 0x99}, {0x95, 0xE3}, {0x96, 0xEA},
      {0x97, 0xEB}, {0x98, 0x59}, {0x9B, 0x9D}, {0xA0, 0xB5}, {0xA1, 0xD6}, {0xA2, 0xE0},
      {0xA3, 0xE9}, {0xA4, 0xA5}, {0xA6, 0x41}, {0xA7, 0x4F}, {0xC6, 0xC7}, {0xE4, 0xE5},
      {0xE7, 0xE8}, {0xEC, 0xED}};
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  for (const auto& pair : kPairs) {
    if (pair[0] == c) return pair[1];
  }
  return c;
}

std::string Capitals(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(Capital(static_cast<unsigned char>(c)));
  return out;
}

// --- deterministic choices -------------------------------------------------

// xorshift32 from a fixed state: the same sequence on every machine, unlike
// the standard distributions, whose results the library may choose.
struct Dice {
  uint32_t state = 0x5EED1996u;
};

uint32_t Roll(Dice& dice) {
  uint32_t x = dice.state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  dice.state = x;
  return x;
}

// A number from lo to hi, both included.
int32_t Between(Dice& dice, int32_t lo, int32_t hi) {
  const uint32_t span = static_cast<uint32_t>(hi - lo) + 1u;
  return lo + static_cast<int32_t>(Roll(dice) % span);
}

// --- calendar --------------------------------------------------------------

struct Moment {
  int32_t year;    // four digits
  int32_t month;   // 1-12
  int32_t day;     // 1-31
  int32_t minute;  // minutes since midnight
};

int32_t DaysInMonth(int32_t year, int32_t month) {
  static const int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return (month == 2 && leap) ? 29 : kDays[month - 1];
}

void AddMinutes(Moment& m, int32_t minutes) {
  m.minute += minutes;
  while (m.minute >= 24 * 60) {
    m.minute -= 24 * 60;
    if (++m.day > DaysInMonth(m.year, m.month)) {
      m.day = 1;
      if (++m.month > 12) {
        m.month = 1;
        ++m.year;
      }
    }
  }
}

std::string TwoDigits(int32_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(value % 100));
  return buf;
}

std::string DateText(const Moment& m) {  // MM-DD-YY
  return TwoDigits(m.month) + "-" + TwoDigits(m.day) + "-" + TwoDigits(m.year);
}

std::string TimeText(const Moment& m) {  // HH:MM
  return TwoDigits(m.minute / 60) + ":" + TwoDigits(m.minute % 60);
}

// --- the board -------------------------------------------------------------

struct User {
  const char* name;  // as the board stores it, code page 850
  int16_t level;
  const char* city;
  const char* phone;
  const char* born;  // MM-DD-YY
};

// Level 5 is below every level group: a caller not yet validated.
// clang-format off
const User kUsers[] = {
    {"Margit Halvorsen", 255, "Bergen", "555-0101", "04-11-62"},
    {"Jos\x82 Ram\xa1rez", 100, "Valencia", "555-0117", "09-23-70"},
    {"Ren\x82" "e Dubois", 50, "Lyon", "555-0142", "01-30-74"},
    {"Bj\x94rn Lindqvist", 50, "Uppsala", "555-0156", "06-02-68"},
    {"KWAME MENSAH", 20, "Kumasi", "555-0163", "12-14-77"},
    {"Priya Natarajan", 20, "Leicester", "555-0178", "03-08-75"},
    {"Dieter M\x81ller", 20, "Kassel", "555-0184", "07-19-59"},
    {"Fran\x87oise Lef\x8avre", 20, "Qu\x82" "bec", "555-0190", "11-05-66"},
    {"Helen O'Brien", 10, "Cork", "555-0203", "02-27-80"},
    {"Tomasz Nowak", 10, "Gda\xa4sk", "555-0215", "08-16-79"},
    {"Ana Lu\xa1sa Concei\x87\xc6o", 10, "Porto", "555-0221", "05-09-81"},
    {"Sam Okafor", 5, "Enugu", "555-0238", "10-21-82"},
};
// clang-format on
constexpr int kUserCount = static_cast<int>(sizeof kUsers / sizeof kUsers[0]);

struct Level {
  int16_t level;
  int16_t minutes_per_day;
  int16_t downloads_per_day;
  int32_t download_kbytes_per_day;
  const char* title;
};

// clang-format off
const Level kLevels[] = {
    {10, 45, 5, 1024, "New member"},
    {20, 60, 10, 2048, "Regular"},
    {50, 90, 20, 4096, "Trusted"},
    {100, 240, 50, 16384, "Co-sysop"},
    {255, 1440, 999, 65536, "Sysop"},
};
// clang-format on

struct Area {
  const char* short_text;
  const char* long_text;
  uint16_t flags;
  int16_t read_level;
  int16_t write_level;
  int16_t max_messages;
  int32_t first_number;  // message numbers carry on from the board's history
  int weight;            // share of the sample's messages
  bool echo;             // messages come from other systems too
};

// clang-format off
const Area kAreas[] = {
    {"Private mail", "Private mail between users", 0x0011, 10, 10, 1000, 1, 30,
     false},
    {"General", "General discussion for all callers", 0x0001, 10, 10, 500, 1,
     60, false},
    {"Announcements", "News and announcements from the sysop", 0x0110, 10, 100,
     100, 1, 10, false},
    {"Sysop lounge", "Closed area for the sysop and co-sysops", 0x8000, 100, 100,
     200, 1, 15, false},
    {"Programming", "Programming echo: C, Pascal and assembler", 0x8003, 20, 20,
     800, 48210, 60, true},
    {"Retro games", "Retro games echo: classics and emulators", 0x0006, 10, 20,
     800, 71544, 60, true},
    {"Net news", "Network news and nodelist updates (read-only)", 0x0802, 20,
     255, 300, 102311, 25, true},
    {"Chat fran\x87" "ais", "Discussion en fran\x87" "ais: entraide et bavardage",
     0x0102, 10, 20, 500, 2980, 40, true},
};
// clang-format on
constexpr int kAreaCount = static_cast<int>(sizeof kAreas / sizeof kAreas[0]);

struct Echo {
  int16_t area_number;  // 1-based record of msgbases.dat
  const char* echo_name;
};

// Area 11 was deleted long ago; its echo record stayed behind.
// clang-format off
const Echo kEchos[] = {
    {5, "programming"},
    {6, "RETRO_GAMES"},
    {11, "OLD_BBS_ADS"},
    {7, "NetNews"},
    {8, "chat_fran\x87" "ais"},
};
// clang-format on

// Callers of other systems who write in the echo areas.
const char* const kRemote[] = {"Lars Eriksen",     "Mika Virtanen", "Chen Wei",
                               "Oksana Kovalenko", "Rafael Duarte", "Ingrid Bakke"};
const char* const kRemoteFrench[] = {"Jean-Luc Moreau", "Val\x82rie Girard", "Ma\x8blys Roy"};

// clang-format off
const char* const kSubjects[kAreaCount][6] = {
    {"Lunch on Saturday?", "Your modem settings", "Thanks for the help",
     "Spare 3.5\" drives", "Meeting at the club", "Birthday party"},
    {"Welcome, new callers!", "Best pizza in town", "Weekend weather",
     "Which printer to buy?", "Football last night", "Hello from a new user"},
    {"New upload ratios", "Board down on Sunday", "Second node is online",
     "New file areas", "Holiday hours", "Rules reminder"},
    {"Node 2 keeps hanging", "Disk almost full", "Backup schedule",
     "Problem user on node 1", "New hard disk ordered", "Echo feed delays"},
    {"Pointers to pointers", "Turbo Pascal units", "Fast line drawing",
     "Memory models explained", "Linked list bug", "Inline assembler"},
    {"Best platform game ever", "Emulator speed", "Joystick recommendations",
     "High score tables", "Text adventures", "Sound card setup"},
    {"Nodelist update", "Zone mail hour change", "New hub for the region",
     "Echo rules updated", "Moderator wanted", "Link down this week"},
    {"Bonjour \x85 tous", "Recette de cr\x88pes", "Probl\x8ame de modem",
     "Vacances d'\x82t\x82", "Livres pr\x82" "f\x82r\x82s", "Qui vient samedi?"},
};
// clang-format on

struct Header {
  std::string from;
  std::string to;
  std::string subject;
  Moment when;
  uint8_t attributes;  // 0x01 private, 0x02 received
  int16_t area_number;
  int32_t number;
  int32_t reply_to;
  int32_t text_offset;
  int32_t text_length;
};

constexpr int kHeaderCount = 300;

int PickArea(Dice& dice) {
  int total = 0;
  for (const Area& a : kAreas) total += a.weight;
  int r = Between(dice, 0, total - 1);
  for (int i = 0; i < kAreaCount; ++i) {
    if (r < kAreas[i].weight) return i;
    r -= kAreas[i].weight;
  }
  return kAreaCount - 1;
}

// A local user allowed to write in the area.
const User& PickWriter(Dice& dice, const Area& area) {
  std::vector<int> allowed;
  for (int i = 0; i < kUserCount; ++i) {
    if (kUsers[i].level >= area.write_level) allowed.push_back(i);
  }
  return kUsers[allowed[Between(dice, 0, static_cast<int32_t>(allowed.size()) - 1)]];
}

std::vector<Header> MakeHeaders(Dice& dice) {
  std::vector<Header> headers;
  std::vector<int32_t> next_number(kAreaCount);
  for (int i = 0; i < kAreaCount; ++i) next_number[i] = kAreas[i].first_number;
  Moment now = {1996, 3, 1, 8 * 60};
  int32_t text_offset = 0;

  for (int n = 0; n < kHeaderCount; ++n) {
    AddMinutes(now, Between(dice, 5, 300));
    const int a = PickArea(dice);
    const Area& area = kAreas[a];
    Header h;
    h.when = now;
    h.area_number = static_cast<int16_t>(a + 1);
    h.number = next_number[a]++;
    h.reply_to = 0;
    h.attributes = Between(dice, 0, 3) == 0 ? 0x02 : 0x00;

    const bool french = a == 7;
    if (area.echo && Between(dice, 0, 2) == 0) {
      h.from = french ? kRemoteFrench[Between(dice, 0, 2)] : kRemote[Between(dice, 0, 5)];
    } else if (french) {
      static const int kFrancophones[] = {1, 2, 7};  // Jose, Renee, Francoise
      h.from = kUsers[kFrancophones[Between(dice, 0, 2)]].name;
    } else {
      h.from = PickWriter(dice, area).name;
    }

    // Half of the messages answer an earlier one of the same area.
    std::vector<size_t> earlier;
    for (size_t i = 0; i < headers.size(); ++i) {
      if (headers[i].area_number == h.area_number) earlier.push_back(i);
    }
    if (!earlier.empty() && Between(dice, 0, 1) == 0) {
      const size_t back = static_cast<size_t>(
          Between(dice, 0, static_cast<int32_t>(earlier.size() < 4 ? earlier.size() : 4) - 1));
      const Header& original = headers[earlier[earlier.size() - 1 - back]];
      h.subject =
          original.subject.rfind("Re: ", 0) == 0 ? original.subject : "Re: " + original.subject;
      h.to = original.from;
      h.reply_to = original.number;
    } else {
      h.subject = kSubjects[a][Between(dice, 0, 5)];
      h.to = "All";
    }

    if (a == 0) {  // private mail always names one other user
      h.attributes |= 0x01;
      if (h.to == "All" || h.to == h.from) {
        do {
          h.to = kUsers[Between(dice, 0, kUserCount - 1)].name;
        } while (h.to == h.from);
      }
    }

    h.text_offset = text_offset;
    h.text_length = Between(dice, 180, 3200);
    text_offset += h.text_length;
    headers.push_back(h);
  }
  return headers;
}

std::string UsersHdr(Dice& dice, const std::vector<Header>& headers) {
  std::string out;
  for (const User& u : kUsers) {
    int32_t posted = 0;
    Moment last_call = {1996, 3, 1, 0};
    for (const Header& h : headers) {
      if (h.from == u.name) {
        ++posted;
        last_call = h.when;
      }
    }
    const size_t start = out.size();
    // clang-format off
    PutText(out, u.name, 30);           //   0 name
    PutText(out, u.city, 25);           //  30 city
    PutText(out, u.phone, 15);          //  55 phone
    PutText(out, u.born, 8);            //  70 birth date
    PutZeros(out, 7);                   //  78 reserved
    PutLe16(out, u.level);              //  85 security level
    PutLe16(out, Between(dice, posted + 3, posted + 400));  //  87 calls
    PutLe16(out, posted);               //  89 messages posted
    PutLe32(out, Between(dice, 0, 9000));   //  91 kbytes uploaded
    PutLe32(out, Between(dice, 100, 40000));  //  95 kbytes downloaded
    PutText(out, DateText(last_call), 8);   //  99 last call
    // clang-format on
    PutZeros(out, stormhold::kUserHeaderLength - (out.size() - start));
  }
  return out;
}

std::string GroupLine(const char* description, const std::vector<std::string>& members) {
  std::string line;
  PutText(line, description, 40);
  for (const std::string& name : members) PutText(line, Capitals(name), 30);
  return line + "\r\n";
}

std::string GroupusrDat() {
  const auto& u = kUsers;
  std::string out;
  out += GroupLine("Sysops and co-sysops", {u[0].name, u[1].name});
  out += GroupLine("Echomail moderators", {u[2].name, u[3].name, u[6].name});
  // Erik Vance has left the board; his slot matches nobody any more.
  out += GroupLine("Programmers' corner", {u[5].name, u[3].name, u[9].name, "Erik Vance"});
  // A description without members is too short to define a group.
  out += "Beta testers\r\n";
  out += GroupLine("Retro gaming club", {u[4].name, u[8].name, u[10].name, u[11].name});
  out += GroupLine("Club francophone", {u[2].name, u[7].name, u[1].name});
  return out;
}

std::string SlDat() {
  std::string out;
  for (const Level& l : kLevels) {
    PutLe16(out, l.level);
    PutLe16(out, l.minutes_per_day);
    PutLe16(out, l.downloads_per_day);
    PutLe32(out, l.download_kbytes_per_day);
    PutText(out, l.title, 18);
  }
  return out;
}

std::string MsgbasesDat(const std::vector<Header>& headers) {
  std::string out;
  for (int i = 0; i < kAreaCount; ++i) {
    const Area& a = kAreas[i];
    int32_t highest = 0;
    for (const Header& h : headers) {
      if (h.area_number == i + 1 && h.number > highest) highest = h.number;
    }
    // clang-format off
    PutLe16(out, i + 1);               //   0 head: area number, then reserved
    PutZeros(out, 4);
    PutLe16(out, a.read_level);        //   6 value1
    PutLe16(out, a.write_level);       //   8 value2
    PutLe16(out, a.max_messages);      //  10 value3
    PutLe32(out, highest);             //  12 value4: highest message number
    PutLe16(out, a.flags);             //  16 flags
    PutText(out, a.short_text, 30);    //  18 short_text
    PutText(out, a.long_text, 58);     //  48 long_text
    PutZeros(out, 2);                  // 106 tail
    // clang-format on
  }
  return out;
}

std::string EchosDat() {
  std::string out;
  for (const Echo& e : kEchos) {
    PutLe16(out, e.area_number);
    PutText(out, e.echo_name, 30);
  }
  return out;
}

std::string MessagesHdr(const std::vector<Header>& headers) {
  std::string out;
  for (const Header& h : headers) {
    // clang-format off
    PutText(out, h.from, 30);          //   0 from
    PutText(out, h.to, 30);            //  30 to
    PutText(out, h.subject, 40);       //  60 subject
    PutText(out, DateText(h.when), 8); // 100 date
    PutText(out, TimeText(h.when), 5); // 108 time
    out.push_back(static_cast<char>(h.attributes));  // 113
    PutLe16(out, h.area_number);       // 114 area_number
    PutLe32(out, h.number);            // 116 message number
    PutLe32(out, h.reply_to);          // 120 answers this number
    PutLe32(out, h.text_offset);       // 124 text offset
    PutLe32(out, h.text_length);       // 128 text length
    PutLe16(out, h.text_length / 64 + 1);  // 132 text lines
    PutZeros(out, 2);                  // 134 reserved
    // clang-format on
  }
  return out;
}

bool WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "makeboard: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: makeboard BOARD-ROOT\n";
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::printf(
        "%s"
        "Writes the sample .12 board, the same bytes every time, into\n"
        "BOARD-ROOT/bbs/sys_use/data/, making the directories it needs.\n"
        "Exit status: 0 written, 1 a file could not be written, 2 a wrong command line.\n",
        kUsage);
    return 0;
  }
  // A name that starts with a dash is an option this program does not take.
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    std::fprintf(stderr, "%smakeboard --help tells more.\n", kUsage);
    return 2;
  }
  const std::filesystem::path data = std::filesystem::path(argv[1]) / "bbs" / "sys_use" / "data";
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) {
    std::fprintf(stderr, "makeboard: cannot make %s: %s\n", data.c_str(), ec.message().c_str());
    return 1;
  }

  Dice dice;
  const std::vector<Header> headers = MakeHeaders(dice);
  const bool ok = WriteFile(data / "users.hdr", UsersHdr(dice, headers)) &&
                  WriteFile(data / "groupusr.dat", GroupusrDat()) &&
                  WriteFile(data / "sl.dat", SlDat()) &&
                  WriteFile(data / "msgbases.dat", MsgbasesDat(headers)) &&
                  WriteFile(data / "echos.dat", EchosDat()) &&
                  WriteFile(data / "messages.hdr", MessagesHdr(headers));
  return ok ? 0 : 1;
}
