#include "media/playback_mdl.h"

CPlayBackMdl::CPlayBackMdl(CLogicMdl *owner) : CProcessBase(owner, false) {}

CPlayBackMdl::~CPlayBackMdl() = default;
