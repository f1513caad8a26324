#include "media/playback_mdl.h"

#include "TavroClient.h"

CPlayBackMdl::CPlayBackMdl(CLogicMdl *owner) : CProcessBase(owner, false) {}

CPlayBackMdl::~CPlayBackMdl() = default;

int32_t CPlayBackMdl::HandleRequest(ModuleMsg *) { return TAVRO_NOT_SUPPORTED; }
