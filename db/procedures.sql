-- The five procedures dialstow calls. Each returns one result set; the
-- column dialstow keys a record by is `name` (users, queues, trunks),
-- `tenant` (tenants) or `conference` (conferences). Every other column is
-- carried into the cache record as it is.

DELIMITER //

CREATE PROCEDURE load_userinfo()
READS SQL DATA
BEGIN
  SELECT u.name, t.tenant, u.extension, u.callerid_name, u.callerid_num, u.context,
         s.voicemail_box, s.codecs, s.call_forward, s.forward_busy, s.forward_noanswer,
         s.dnd, COALESCE(s.language, t.language) AS language, s.recording, s.pickup_group,
         s.ring_timeout
    FROM user_extensions u
    JOIN tenants t ON t.id = u.tenant_id
    LEFT JOIN user_settings s ON s.user_id = u.id
   ORDER BY u.id;
END//

CREATE PROCEDURE load_tenantinfo()
READS SQL DATA
BEGIN
  SELECT t.tenant, t.name, t.context, t.language, t.timezone, t.max_channels, t.moh_class,
         t.outbound_cid
    FROM tenants t
   ORDER BY t.id;
END//

CREATE PROCEDURE load_queueinfo()
READS SQL DATA
BEGIN
  SELECT q.name, t.tenant, q.extension, q.strategy, q.timeout, q.wrapup_time, q.max_len,
         q.members, COALESCE(q.moh_class, t.moh_class) AS moh_class
    FROM queues q
    JOIN tenants t ON t.id = q.tenant_id
   ORDER BY q.id;
END//

CREATE PROCEDURE load_conferenceinfo()
READS SQL DATA
BEGIN
  SELECT c.conference, t.tenant, c.extension, c.pin, c.admin_pin, c.max_members, c.record
    FROM conferences c
    JOIN tenants t ON t.id = c.tenant_id
   ORDER BY c.id;
END//

CREATE PROCEDURE load_trunkinfo()
READS SQL DATA
BEGIN
  SELECT r.name, t.tenant, r.host, r.port, r.transport, r.codecs, r.registration, r.username,
         r.max_channels, r.prefix
    FROM trunks r
    JOIN tenants t ON t.id = r.tenant_id
   ORDER BY r.id;
END//

DELIMITER ;
