// CRecordMdl: the record module. It is built on the module base but never started as a bus
// thread and never a destination; only its storage threads run.
#pragma once

#include "client/process_base.h"

class CRecordMdl : public CProcessBase {
public:
    explicit CRecordMdl(CLogicMdl *owner);
    ~CRecordMdl() override;

    void StartStorageThread();
    // Stops the storage-selection thread and waits for it without a time limit.
    void StopRecordThread();
};
