// The handlers of the agent's nine commands. Each takes the request snapshot handed
// over by the dispatcher and returns its reply record, or null for the default
// success reply. Handlers never throw on a failed command: every failure is in the
// reply. They read dfsConfig and fsDriver without locks and may run concurrently.
#pragma once

#include <memory>

#include "objects/agent_request.h"
#include "objects/record.h"
#include "utils/file/health_check.h"

namespace ndfs::controllers {

using Reply = std::unique_ptr<ndfs::objects::Record>;

// Checks the mount point with `check` and echoes the configuration (secrets left empty).
Reply Ping(const ndfs::objects::AgentRequest& request,
           const ndfs::file::HealthCheckOptions& check = {});
// Hands the validated arguments to the active file-system driver.
Reply Mount(const ndfs::objects::AgentRequest& request);
Reply SetQuota(const ndfs::objects::AgentRequest& request);
Reply Clone(const ndfs::objects::AgentRequest& request);
Reply SetupStorageMetadataBackup(const ndfs::objects::AgentRequest& request);
// Acknowledge only: they read nothing and return null.
Reply Connect(const ndfs::objects::AgentRequest& request);
Reply ConnectStorage(const ndfs::objects::AgentRequest& request);
Reply UMount(const ndfs::objects::AgentRequest& request);
Reply RestoreStorageMetadata(const ndfs::objects::AgentRequest& request);

}  // namespace ndfs::controllers
