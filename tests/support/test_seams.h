// Every seam through which a test steers what the library takes from the machine, in one place.
// Include this header to reach them all; each seam stays declared and documented where the code that
// asks it lives (the header named for it below), and behaves as described there. All of them are
// process-wide and thread-safe, and each test runs in a process of its own, so a test sets what it
// needs and need not undo it unless a later step of the same test wants the real behaviour back.
//
// Time (common/clock.h, tavro::Clock)
//   Clock::SetScaleForTests(n)          waits and sleeps of 1000 ms and more that go through the
//                                       clock (Clock::ScaledMs, SleepMs, Deadline) take 1/n of their
//                                       time; shorter ones are kept; 1 restores real time.
//   Clock::PinNowForTests(local)        NowLocal answers this date and time (file names, day
//   Clock::UnpinNowForTests()           tables) until unpinned.
//   Clock::PinTickForTests(ms)          TickMs, the tick that rates and progress rules count with,
//   Clock::StepTickForTests(ms)         stands still at `ms` and moves only when stepped; a wait for
//   Clock::UnpinTickForTests()          it looks again now and then (Clock::TickPinned).
//   The SDK stand-ins do not take their time-outs from this clock: the simulated world has its own
//   scale (tavro_sim::World::SetWaitScale, sim/world.h), which divides every wait of the stand-ins
//   and is set separately (clock.h says why there are two).
//
// Disk space (common/disk_space.h)
//   SetDiskSpaceForTests(folder, freeMb, totalMb)   QueryDiskSpace answers these for the folder;
//   FailDiskSpaceForTests(folder)                   or fails for it;
//   DiskSpaceQueriesForTests(folder)                the queries made for it;
//   SetDiskQueryHookForTests(hook)                  `hook` runs at the start of every query,
//                                                   outside the seam's lock (a test may block there);
//   ResetDiskSpaceForTests()                        forgets all of it.
//   Folders are matched after QDir::cleanPath.
//
// File removal (common/file_removal.h)
//   FailRemovalForTests(path)     RemoveFileAt fails for the path and leaves the file (a test that
//                                 runs as root cannot make a file undeletable with permissions);
//   ResetRemovalForTests()        every path deletes again.
//
// AVI files (avi/avi_file.h), of the library's writer and the player stand-ins' recorder alike
//   AviWriterSetIo(io)               their writes and cuts go through `io` (a disk that fills up);
//                                    null restores the system calls;
//   AviSetSizeLimitForTests(bytes)   the largest file they make, in place of 4 GiB - 1 (0 restores).
//
// Databases (common/sqlite_db.h)
//   SetSqliteFaultPlanForTests(file, plan)   chosen statement runs on a database file fail with
//                                            SQLITE_IOERR, or new connections open it read-only
//                                            (a missing file then fails to open); `file` is a file
//                                            name ("recordplan.db") or a full path;
//   SqliteStatementRunsForTests(file)        the runs counted since the plan was set;
//   ClearSqliteFaultPlansForTests()          no file fails any more.
//
// Reachability checks (device/icmp_ping.h, platform/icmp_socket.h)
//   SetPingOverrideForTests(answer)          a check asks `answer` with the dotted address first:
//                                            reply, silent (the whole time-out passes, nothing is
//                                            sent) or no value (loopback pinged for real, any other
//                                            address silent);
//   SetPingOutcomeOverrideForTests(answer)   the same with the third outcome, "cannot check";
//   PingLogForTests(), ClearPingLogForTests()   the checks asked for, with their time-outs;
//   RestrictPingToLoopbackForTests()         loopback-only mode alone. Every test program is in
//                                            it from the start (support/loopback_guard.cpp), and
//                                            either override enters it for good;
//   SetIcmpSocketKindForTests(kind)          only a raw or only a datagram ICMP socket is opened.
//
// Name resolution (platform/name_resolver.h)
//   SetResolverForTests(resolver)   ResolveIPv4 asks `resolver` (dotted text, or empty for "not
//                                   found") instead of the system resolver; an empty function
//                                   restores the system resolver. Lookups that would leave the
//                                   machine end a test program anyway (support/net_guard.cpp).
//
// User-data loading (data/data_center.h)
//   SetDeviceLoadHookForTests(hook)   `hook` runs on the loader thread at the start of each load's
//                                     device step, before the devices are read (a test may block
//                                     there to add, edit or log in devices while the data loads);
//                                     an empty function removes it.
//
// Device logins (device/login_device_mdl.h)
//   CLoginDeviceMdl::SetSessionCallHookForTests(hook)   `hook` runs on the SDK's thread inside each
//                                                      session callback that reaches the login
//                                                      module, before the module takes the news in
//                                                      (a test may block there to keep the call in
//                                                      flight); an empty function removes it.
//   CLoginDeviceMdl::SetAlarmPostHookForTests(hook)    `hook` sees every device message the alarm
//                                                      worker posts, on that worker.
//
// The simulated devices have their own controls on tavro_sim::World (sim/world.h, sim/README.md):
// links, alarms, armed failures of single SDK calls (FailNext, AnswerNext, keyed by
// tavro_sim::SdkCall), delays, stream and record controls, and the wait scale. Among them
//   World::SetNextLoginHandle(sdk, handle)   the next login of that SDK's stand-in gets that handle
//                                            (when free): logins of two vendors' SDKs hold the same
//                                            number by choice instead of by the order of logins.
#pragma once

#include "avi/avi_file.h"
#include "common/clock.h"
#include "common/disk_space.h"
#include "common/file_removal.h"
#include "common/sqlite_db.h"
#include "data/data_center.h"
#include "device/icmp_ping.h"
#include "device/login_device_mdl.h"
#include "platform/icmp_socket.h"
#include "platform/name_resolver.h"
