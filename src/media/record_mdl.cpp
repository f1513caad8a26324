#include "media/record_mdl.h"

CRecordMdl::CRecordMdl(CLogicMdl *owner) : CProcessBase(owner, false) {}

CRecordMdl::~CRecordMdl() = default;

void CRecordMdl::StartStorageThread() {}
void CRecordMdl::StopRecordThread() {}
