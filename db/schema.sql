-- Sample configuration database of a small multi-tenant PBX.
-- Every table has an `updated` column that moves forward on each change;
-- dialstow reads max(updated) of each table to see what changed.

CREATE TABLE pbxconf_version (
  version     VARCHAR(32) NOT NULL,
  system_type VARCHAR(8)  NULL COMMENT 'S: single-tenant system; anything else: multi-tenant'
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE tenants (
  id           INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tenant       VARCHAR(64)  NOT NULL,
  name         VARCHAR(128) NOT NULL,
  context      VARCHAR(80)  NOT NULL,
  language     VARCHAR(8)   NOT NULL DEFAULT 'en',
  timezone     VARCHAR(64)  NOT NULL DEFAULT 'UTC',
  max_channels INT UNSIGNED NOT NULL DEFAULT 10,
  moh_class    VARCHAR(40)  NOT NULL DEFAULT 'default',
  outbound_cid VARCHAR(32)  NULL,
  updated      DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  UNIQUE KEY tenant (tenant),
  KEY updated (updated)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE user_extensions (
  id            INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tenant_id     INT UNSIGNED NOT NULL,
  name          VARCHAR(80)  NOT NULL COMMENT 'SIP endpoint name, unique across tenants',
  extension     VARCHAR(20)  NOT NULL,
  callerid_name VARCHAR(80)  NULL,
  callerid_num  VARCHAR(32)  NULL,
  context       VARCHAR(80)  NOT NULL,
  updated       DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  UNIQUE KEY name (name),
  UNIQUE KEY tenant_extension (tenant_id, extension),
  KEY updated (updated),
  CONSTRAINT user_extensions_tenant FOREIGN KEY (tenant_id) REFERENCES tenants (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE user_settings (
  user_id         INT UNSIGNED NOT NULL PRIMARY KEY,
  voicemail_box   VARCHAR(20)  NULL,
  codecs          VARCHAR(80)  NOT NULL DEFAULT 'ulaw;alaw',
  call_forward    VARCHAR(32)  NULL,
  forward_busy    VARCHAR(32)  NULL,
  forward_noanswer VARCHAR(32) NULL,
  dnd             TINYINT(1)   NOT NULL DEFAULT 0,
  language        VARCHAR(8)   NULL,
  recording       ENUM('never','always','on-demand') NOT NULL DEFAULT 'never',
  pickup_group    VARCHAR(32)  NULL,
  ring_timeout    INT UNSIGNED NOT NULL DEFAULT 25,
  updated         DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  KEY updated (updated),
  CONSTRAINT user_settings_user FOREIGN KEY (user_id) REFERENCES user_extensions (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE queues (
  id          INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tenant_id   INT UNSIGNED NOT NULL,
  name        VARCHAR(80)  NOT NULL,
  extension   VARCHAR(20)  NOT NULL,
  strategy    ENUM('ringall','leastrecent','fewestcalls','random','rrmemory','linear','wrandom') NOT NULL DEFAULT 'ringall',
  timeout     INT UNSIGNED NOT NULL DEFAULT 15,
  wrapup_time INT UNSIGNED NOT NULL DEFAULT 0,
  max_len     INT UNSIGNED NOT NULL DEFAULT 0,
  members     VARCHAR(1024) NOT NULL DEFAULT '' COMMENT 'endpoint names separated by ;',
  moh_class   VARCHAR(40)  NULL,
  updated     DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  UNIQUE KEY name (name),
  KEY updated (updated),
  CONSTRAINT queues_tenant FOREIGN KEY (tenant_id) REFERENCES tenants (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE conferences (
  id          INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tenant_id   INT UNSIGNED NOT NULL,
  conference  VARCHAR(80)  NOT NULL COMMENT 'bridge name, unique across tenants',
  extension   VARCHAR(20)  NOT NULL,
  pin         VARCHAR(16)  NULL,
  admin_pin   VARCHAR(16)  NULL,
  max_members INT UNSIGNED NOT NULL DEFAULT 20,
  record      TINYINT(1)   NOT NULL DEFAULT 0,
  updated     DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  UNIQUE KEY conference (conference),
  KEY updated (updated),
  CONSTRAINT conferences_tenant FOREIGN KEY (tenant_id) REFERENCES tenants (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE trunks (
  id           INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tenant_id    INT UNSIGNED NOT NULL,
  name         VARCHAR(80)  NOT NULL,
  host         VARCHAR(255) NOT NULL,
  port         SMALLINT UNSIGNED NOT NULL DEFAULT 5060,
  transport    ENUM('udp','tcp','tls') NOT NULL DEFAULT 'udp',
  codecs       VARCHAR(80)  NOT NULL DEFAULT 'ulaw;alaw',
  registration TINYINT(1)   NOT NULL DEFAULT 0,
  username     VARCHAR(80)  NULL,
  max_channels INT UNSIGNED NOT NULL DEFAULT 30,
  prefix       VARCHAR(16)  NULL,
  updated      DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  UNIQUE KEY name (name),
  KEY updated (updated),
  CONSTRAINT trunks_tenant FOREIGN KEY (tenant_id) REFERENCES tenants (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
