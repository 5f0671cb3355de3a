#include "docs/doc_template.h"

namespace ndfs::docs {

// Written for people reading /swagger/index.html: the descriptions are the ones the
// operators use. Nothing in the agent reads this text back.
const char kDocTemplate[] = R"NDFSDOC({
    "schemes": {{ marshal .Schemes }},
    "swagger": "2.0",
    "info": {
        "description": "{{escape .Description}}",
        "title": "{{.Title}}",
        "termsOfService": "https://nimbra-dfs.example.org/terms/",
        "contact": {
            "name": "API Support"
        },
        "version": "{{.Version}}"
    },
    "host": "{{.Host}}",
    "basePath": "{{.BasePath}}",
    "paths": {
        "/clone": {
            "post": {
                "description": "拷贝文件/文件夹",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "Clone",
                "parameters": [
                    {
                        "description": "拷贝文件/文件夹参数",
                        "name": "data",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/objects.CloneReq"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/objects.CloneRsp"
                        }
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "404": {
                        "description": "Not Found",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "500": {
                        "description": "Internal Server Error",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    }
                }
            }
        },
        "/connect": {
            "post": {
                "description": "连接ndfs",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "Connect",
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/objects.PingRsp"
                        }
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "404": {
                        "description": "Not Found",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "500": {
                        "description": "Internal Server Error",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    }
                }
            }
        },
        "/mount": {
            "post": {
                "description": "挂载目录",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "Mount",
                "parameters": [
                    {
                        "description": "挂载目录参数",
                        "name": "data",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/objects.MountReq"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/objects.MountRsp"
                        }
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "404": {
                        "description": "Not Found",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "500": {
                        "description": "Internal Server Error",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    }
                }
            }
        },
        "/ping": {
            "post": {
                "description": "Ping",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "Ping",
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/objects.PingRsp"
                        }
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "404": {
                        "description": "Not Found",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "500": {
                        "description": "Internal Server Error",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    }
                }
            }
        },
        "/setQuota": {
            "post": {
                "description": "设置目录容量配额",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "SetQuota",
                "parameters": [
                    {
                        "description": "设置配额参数",
                        "name": "data",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/objects.SetQuotaReq"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/objects.SetQuotaRsp"
                        }
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "404": {
                        "description": "Not Found",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "500": {
                        "description": "Internal Server Error",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    }
                }
            }
        },
        "/storage/connect": {
            "post": {
                "description": "连接backend存储",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "ConnectStorage",
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/objects.PingRsp"
                        }
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "404": {
                        "description": "Not Found",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "500": {
                        "description": "Internal Server Error",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    }
                }
            }
        },
        "/storage/metadata/backup": {
            "post": {
                "description": "备份存储元数据",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "SetupStorageMetadataBackup",
                "parameters": [
                    {
                        "description": "备份元数据参数",
                        "name": "data",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/objects.BackupReq"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/objects.BackupRsp"
                        }
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "404": {
                        "description": "Not Found",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "500": {
                        "description": "Internal Server Error",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    }
                }
            }
        },
        "/storage/metadata/restore": {
            "post": {
                "description": "还原存储元数据",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "RestoreStorageMetadata",
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/objects.PingRsp"
                        }
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "404": {
                        "description": "Not Found",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "500": {
                        "description": "Internal Server Error",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    }
                }
            }
        },
        "/umount": {
            "post": {
                "description": "挂载目录",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "UMount",
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/objects.PingRsp"
                        }
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "404": {
                        "description": "Not Found",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    },
                    "500": {
                        "description": "Internal Server Error",
                        "schema": {
                            "$ref": "#/definitions/utils.HttpPostError"
                        }
                    }
                }
            }
        }
    },
    "definitions": {
        "objects.BackupReq": {
            "type": "object",
            "required": [
                "path"
            ],
            "properties": {
                "cbURL": {
                    "type": "string"
                },
                "ctx": {},
                "param": {},
                "path": {
                    "description": "目标备份文件路径",
                    "type": "string"
                },
                "taskID": {
                    "description": "Every agent request contains a task ID and a callback URL.",
                    "type": "string"
                },
                "user": {
                    "type": "string"
                }
            }
        },
        "objects.BackupRsp": {
            "type": "object",
            "properties": {
                "error": {
                    "type": "string"
                },
                "success": {
                    "type": "boolean"
                }
            }
        },
        "objects.CloneReq": {
            "type": "object",
            "required": [
                "dst_path",
                "src_path"
            ],
            "properties": {
                "cbURL": {
                    "type": "string"
                },
                "ctx": {},
                "dst_path": {
                    "description": "目标目录",
                    "type": "string"
                },
                "param": {},
                "src_path": {
                    "description": "源目录",
                    "type": "string"
                },
                "taskID": {
                    "description": "Every agent request contains a task ID and a callback URL.",
                    "type": "string"
                },
                "user": {
                    "type": "string"
                }
            }
        },
        "objects.CloneRsp": {
            "type": "object",
            "properties": {
                "error": {
                    "type": "string"
                },
                "success": {
                    "type": "boolean"
                }
            }
        },
        "objects.MountReq": {
            "type": "object",
            "required": [
                "mount_path"
            ],
            "properties": {
                "cbURL": {
                    "type": "string"
                },
                "ctx": {},
                "mount_path": {
                    "description": "目标挂载路径",
                    "type": "string"
                },
                "param": {},
                "sub_dir": {
                    "description": "子目录挂载",
                    "type": "string"
                },
                "taskID": {
                    "description": "Every agent request contains a task ID and a callback URL.",
                    "type": "string"
                },
                "user": {
                    "type": "string"
                }
            }
        },
        "objects.MountRsp": {
            "type": "object",
            "properties": {
                "error": {
                    "type": "string"
                },
                "success": {
                    "type": "boolean"
                },
                "version": {
                    "type": "string"
                }
            }
        },
        "objects.PingRsp": {
            "type": "object",
            "properties": {
                "error": {
                    "type": "string"
                },
                "success": {
                    "type": "boolean"
                },
                "version": {
                    "type": "string"
                }
            }
        },
        "objects.SetQuotaReq": {
            "type": "object",
            "required": [
                "capacity",
                "mount_path"
            ],
            "properties": {
                "capacity": {
                    "description": "容量",
                    "type": "string"
                },
                "cbURL": {
                    "type": "string"
                },
                "ctx": {},
                "mount_path": {
                    "description": "目标挂载路径",
                    "type": "string"
                },
                "param": {},
                "taskID": {
                    "description": "Every agent request contains a task ID and a callback URL.",
                    "type": "string"
                },
                "user": {
                    "type": "string"
                }
            }
        },
        "objects.SetQuotaRsp": {
            "type": "object",
            "properties": {
                "error": {
                    "type": "string"
                },
                "success": {
                    "type": "boolean"
                }
            }
        },
        "utils.HttpPostError": {
            "type": "object",
            "properties": {
                "error": {}
            }
        }
    }
})NDFSDOC";

SwaggerInfo NewSwaggerInfo() {
  SwaggerInfo info;
  info.version = "1.0";
  info.host = "localhost:8888";
  info.basePath = "/api/v1";
  info.title = "NIMBRA-DFS API";
  info.description = "nimbra-dfs";
  info.instanceName = "swagger";
  info.swaggerTemplate = kDocTemplate;
  info.leftDelim = "{{";
  info.rightDelim = "}}";
  return info;
}

}  // namespace ndfs::docs
