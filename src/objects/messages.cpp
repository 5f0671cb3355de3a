/*
 * Describes each request record's bindable fields as pointers into that record, and writes each
 * reply as one JSON object. A request lists its own fields first and then the five common ones; a
 * reply writes its own keys and then success and error, so keys follow declaration order.
 */
#include "objects/messages.h"

namespace ndfs::objects {

// None of these is required, so a request that omits all of them still binds.
void AgentAsyncRequest::appendCommonFields(std::vector<BindField>& fields) {
  fields.push_back({"TaskID", "TaskID", FieldKind::Text, &TaskID, nullptr, false});
  fields.push_back({"CbURL", "CbURL", FieldKind::Text, &CbURL, nullptr, false});
  fields.push_back({"User", "User", FieldKind::Text, &User, nullptr, false});
  // Carries no pointer because a NullOnly field stores nothing.
  fields.push_back({"Ctx", "Ctx", FieldKind::NullOnly, nullptr, nullptr, false});
  fields.push_back({"Param", "Param", FieldKind::Any, nullptr, &Param, false});
}

std::vector<BindField> MountReq::Fields() {
  std::vector<BindField> fields{
      {"MountPath", "mount_path", FieldKind::Text, &MountPath, nullptr, true},
      {"SubDir", "sub_dir", FieldKind::Text, &SubDir, nullptr, false},
  };
  appendCommonFields(fields);
  return fields;
}

std::vector<BindField> SetQuotaReq::Fields() {
  std::vector<BindField> fields{
      {"MountPath", "mount_path", FieldKind::Text, &MountPath, nullptr, true},
      {"Capacity", "capacity", FieldKind::Text, &Capacity, nullptr, true},
  };
  appendCommonFields(fields);
  return fields;
}

std::vector<BindField> CloneReq::Fields() {
  std::vector<BindField> fields{
      {"SrcPath", "src_path", FieldKind::Text, &SrcPath, nullptr, true},
      {"DstPath", "dst_path", FieldKind::Text, &DstPath, nullptr, true},
  };
  appendCommonFields(fields);
  return fields;
}

std::vector<BindField> BackupReq::Fields() {
  std::vector<BindField> fields{
      {"Path", "path", FieldKind::Text, &Path, nullptr, true},
  };
  appendCommonFields(fields);
  return fields;
}

// Every WriteJson calls this just before EndObject, which keeps success and error as the final
// keys.
void AgentRsp::writeCommonFields(ndfs::json::Writer& w) const {
  w.Key("success").Bool(Success);
  w.Key("error").String(Error);
}

void PingRsp::WriteJson(ndfs::json::Writer& w) const {
  w.BeginObject();
  w.Key("usedCapacity").Uint(UsedCapacity);
  // Config is written unescaped, as JSON text; an empty Config would leave the key without a
  // value, so {} is written instead.
  w.Key("config").Raw(Config.empty() ? std::string_view("{}") : std::string_view(Config));
  writeCommonFields(w);
  w.EndObject();
}

void MountRsp::WriteJson(ndfs::json::Writer& w) const {
  w.BeginObject();
  w.Key("version").String(Version);
  writeCommonFields(w);
  w.EndObject();
}

void SetQuotaRsp::WriteJson(ndfs::json::Writer& w) const {
  w.BeginObject();
  writeCommonFields(w);
  w.EndObject();
}

void CloneRsp::WriteJson(ndfs::json::Writer& w) const {
  w.BeginObject();
  writeCommonFields(w);
  w.EndObject();
}

void BackupRsp::WriteJson(ndfs::json::Writer& w) const {
  w.BeginObject();
  writeCommonFields(w);
  w.EndObject();
}

}  // namespace ndfs::objects
