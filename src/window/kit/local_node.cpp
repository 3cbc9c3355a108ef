// The local node's state pill.
#include "window/kit/local_node.h"

namespace kestrune {

// Maps a node's state word to the pill, colours, sentence and flags the window shows, and draws
// the pill from them; a word that matches none of the three tests, even an empty one, reads as
// stopped.
LocalState localStateOf(const std::string& s) {
  static const char* kNotIn = "本机还没接入 —— 去「装机」页体检一下，一键接进来。";
  if (s == "running")
    return {"运行中", colGreen, colGreenSoft, "本机节点运行中，正在替你赚收益。", false, false};
  if (s == "absent") return {"未安装", colAmber, colAmberSoft, kNotIn, true, true};
  if (s == "no-docker") return {"未装 Docker", colTextSub, colSoft, kNotIn, true, true};
  return {"已停止", colAmber, colAmberSoft, "本机节点已停止，恢复后开始赚收益。", false, false};
}

Dims localPill(Gtx& gtx, const std::string& nodeState) {
  LocalState ls = localStateOf(nodeState);
  return statusDotPill(gtx, ls.pill, ls.col, ls.fill);
}

}  // namespace kestrune
