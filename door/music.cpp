// The ANSI music menu and its three tunes.
//
// Each tune is a list of pieces of music-macro text, sent one frame a piece.
// The notes are written so that the clients that play ANSI music play them
// alike: only letters, digits and ". + < >", no blanks, single dots, no N
// notes, one accidental per note, octaves 1 to 4. The first piece sets the
// style, tempo, length and octave; every later piece begins with MN again,
// because a frame of ESC "[" followed by a note letter or L, O or P is a
// cursor, erase or insert sequence to every terminal: the rest of the tune
// would move the caller's cursor and delete lines instead of playing.
#include <string>
#include <vector>

#include "door/door.h"
#include "toolkit/startup/door_state.h"
#include "toolkit/terminal/line_editor.h"
#include "toolkit/terminal/music.h"
#include "toolkit/terminal/output.h"

namespace {

using Tune = std::vector<std::string>;

const Tune kBeverlyHillsCop = {
    "MNT150L8O2A.>C<AL16AAL8>D<AGA.>E<AL16AAL8>FEC<AL4AP4P8",
    "MNL8A.>C<AL16AAL8>D<AGA.>E<AL16AAL8>FEC<AL16EEL8GEGAP8",
    "MNL16AAL8>C<AL16>CCL8D.EDC<AL16GGL8AP8L16>EEL8DC<AEAP8",
    "MNL8EEGAL16AAL8>C<AL16AAL8GEDEL4AP8L8>C.<AGEL16DDL8EGA",
    "MNL8A.>C<AL16AAL8>D<AGA.>E<AL16AAL8>FEC<AL16>EEL8D+EP16",
    "MNL8<A>CE.DC<AL16AAL8GA>C<AL16>CCL8D.C<AGL16EEL8GAP8L4AE",
    "MNL4AP8L8G+AL16>CCL8<AGEL4AL8P16L16A>C<AL16EGAL4AP2P8",
};

const Tune kDracula = {
    "MNT150L4O4D<AL8B.AL16GFL8EL4DP8L8DEFGL2AL4>DL8C+<BAGF",
    "MNL4EL8DEFDL4<A>L8DEFGAB>C+DL2<AL4GL8FEL16DDL8EFL4DP2P8",
    "MNL8AAL16AAL8B.AGFEL4DP8L8<A>DFAL16GGL8FEL2DL4P2L8AGFE",
    "MNL16DDEFGAL8B.AL4GL8FEDL16C+DEFL8GFEL4DP16L8<A>DL2FAG",
    "MNL64DEFGL8AL4>D<L8BAL16GGL8FEL4DL8P8EFGL16AAL8GFL4ED",
    "MNL8DFAL4>D<L8C+EGL4B.L8AGFEL16DDL8C+<AL4>DL2DP2L8FED",
    "MNL4DL2DP2P8",
};

const Tune kHurahHurah = {
    "MNT150L8O3CEG>C<GEL4CL8DFAFDL4<B>L8CEG>C<L32GGL8ECL4GE",
    "MNL8EGL4>CL8<BAGFEDL4CP8L8EFGAL32GGL8FEDL4CP4L8GAB>CE",
    "MNL4<BL8AGL4ECL8O1GB>DFL4EP8L8GAGEL4CL32DEFGL8AL4GP8E",
    "MNL8O3CDEL4GL8AGFEL32DDL8EL4CP16L8<GAB>CL4DP32P64L8EGC",
    "MNL2CP4P8CL4",
};

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

void Play(const Tune& tune) {
  for (const std::string& piece : tune) PlayMusic(piece, 1);
}

}  // namespace

const std::vector<std::string>& TunePieces(char key) {
  static const Tune kNone;
  switch (key) {
    case 'B':
      return kBeverlyHillsCop;
    case 'D':
      return kDracula;
    case 'H':
      return kHurahHurah;
    default:
      return kNone;
  }
}

void MusicMenu() {
  static const char* const kMenu[] = {
      "",
      "@X02Welcome To AnsiMusic Menu@X0A!",
      "",
      "@X09(B)everly Hills Cop",
      "@X01(D)racula",
      "@X09(H)urah! Hurah!",
      "@X01(Q)uit To Main",
      "",
  };
  for (;;) {
    for (const char* line : kMenu) PrintLine(line, 1);
    InputLine("Command (B,D,Q): ", 0, 3, 1);
    const std::string choice = Upper(door.inputText);
    if (choice == "B" || choice == "D" || choice == "H") {
      Play(TunePieces(choice[0]));
    } else if (choice == "Q") {
      return;
    } else {
      PrintLine("", 1);
      PrintLine("@X0EWrong button my friend!", 1);
    }
  }
}
