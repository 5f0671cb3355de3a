// The request and reply records of the agent's commands. Plain values owned by the
// handler that made them; request records describe their fields for the binder, reply
// records write their JSON form. No shared state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "objects/record.h"

namespace ndfs::objects {

// How the binder may fill one field.
enum class FieldKind {
  Text,      // a JSON string; null leaves it empty
  NullOnly,  // accepts only JSON null and keeps nothing (the request context)
  Any,       // any JSON value, kept uninterpreted
};

// One bindable field of a request record, pointing into the record.
struct BindField {
  std::string_view name;     // the field name, as in validation messages ("MountPath")
  std::string_view jsonKey;  // the JSON key ("mount_path"); the field name when it has none
  FieldKind kind = FieldKind::Text;
  std::string* text = nullptr;    // set for Text
  nlohmann::json* any = nullptr;  // set for Any
  bool required = false;
};

// A request record that the binder can fill and validate.
class BindableRecord {
 public:
  virtual ~BindableRecord() = default;
  // The record's type name, used in validation messages ("MountReq").
  virtual std::string_view TypeName() const = 0;
  // The fields in declaration order; the pointers stay valid while the record lives.
  virtual std::vector<BindField> Fields() = 0;
};

// Fields common to the command requests. The management service may send them; the
// agent never reads them (the task id and callback URL come from the headers).
struct AgentAsyncRequest {
  std::string TaskID;
  std::string CbURL;
  std::string User;
  // Ctx: a request context cannot travel in JSON, so only null is accepted; nothing is kept.
  nlohmann::json Param;

 protected:
  void appendCommonFields(std::vector<BindField>& fields);
};

struct PingReq : BindableRecord {
  std::string_view TypeName() const override { return "PingReq"; }
  std::vector<BindField> Fields() override { return {}; }
};

struct MountReq : BindableRecord, AgentAsyncRequest {
  std::string MountPath;
  std::string SubDir;
  std::string_view TypeName() const override { return "MountReq"; }
  std::vector<BindField> Fields() override;
};

struct SetQuotaReq : BindableRecord, AgentAsyncRequest {
  std::string MountPath;
  std::string Capacity;
  std::string_view TypeName() const override { return "SetQuotaReq"; }
  std::vector<BindField> Fields() override;
};

struct CloneReq : BindableRecord, AgentAsyncRequest {
  std::string SrcPath;
  std::string DstPath;
  std::string_view TypeName() const override { return "CloneReq"; }
  std::vector<BindField> Fields() override;
};

struct BackupReq : BindableRecord, AgentAsyncRequest {
  std::string Path;
  std::string_view TypeName() const override { return "BackupReq"; }
  std::vector<BindField> Fields() override;
};

// Common reply fields: the last two keys of every reply.
struct AgentRsp {
  bool Success = false;
  std::string Error;

 protected:
  void writeCommonFields(ndfs::json::Writer& w) const;
};

struct PingRsp : Record, AgentRsp {
  std::uint64_t UsedCapacity = 0;
  // The configuration echo, already encoded as a JSON object; written as "{}" when empty.
  std::string Config;
  void WriteJson(ndfs::json::Writer& w) const override;
};

struct MountRsp : Record, AgentRsp {
  std::string Version;  // never filled
  void WriteJson(ndfs::json::Writer& w) const override;
};

struct SetQuotaRsp : Record, AgentRsp {
  void WriteJson(ndfs::json::Writer& w) const override;
};

struct CloneRsp : Record, AgentRsp {
  void WriteJson(ndfs::json::Writer& w) const override;
};

struct BackupRsp : Record, AgentRsp {
  void WriteJson(ndfs::json::Writer& w) const override;
};

}  // namespace ndfs::objects
