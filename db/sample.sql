-- A small exchange with three tenants.

INSERT INTO pbxconf_version (version, system_type) VALUES ('4.2.1', 'M');

INSERT INTO tenants (id, tenant, name, context, language, timezone, max_channels, moh_class, outbound_cid) VALUES
  (1, 'acme',    'Acme Widgets Ltd',        'acme-internal',    'en', 'Europe/London',  30, 'default', '+442071230000'),
  (2, 'globex',  'Globex Corporation',      'globex-internal',  'en', 'America/New_York', 60, 'jazz',  '+12125550100'),
  (3, 'initech', 'Initech GmbH',            'initech-internal', 'de', 'Europe/Berlin',  20, 'default', NULL);

INSERT INTO user_extensions (id, tenant_id, name, extension, callerid_name, callerid_num, context) VALUES
  (1, 1, 'acme-201', '201', 'Alice Archer',   '+442071230201', 'acme-internal'),
  (2, 1, 'acme-202', '202', 'Bob Baker',      '+442071230202', 'acme-internal'),
  (3, 1, 'acme-203', '203', 'Carol Chen',     NULL,            'acme-internal'),
  (4, 1, 'acme-299', '299', 'Reception',      '+442071230000', 'acme-internal'),
  (5, 2, 'globex-1001', '1001', 'Hank Scorpio', '+12125550101', 'globex-internal'),
  (6, 2, 'globex-1002', '1002', 'Frank Grimes', '+12125550102', 'globex-internal'),
  (7, 2, 'globex-1003', '1003', 'Homer Simpson', NULL,          'globex-internal'),
  (8, 3, 'initech-10', '10', 'Bill Lumbergh', '+49301234510', 'initech-internal'),
  (9, 3, 'initech-11', '11', 'Peter Gibbons', '+49301234511', 'initech-internal'),
  (10, 3, 'initech-12', '12', 'Jürgen Müller', NULL,          'initech-internal');

INSERT INTO user_settings (user_id, voicemail_box, codecs, call_forward, forward_busy, forward_noanswer, dnd, language, recording, pickup_group) VALUES
  (1, '201@acme', 'opus;ulaw;alaw', NULL, NULL, '299', 0, NULL, 'on-demand', '1'),
  (2, '202@acme', 'ulaw;alaw', '+447700900123', NULL, NULL, 0, NULL, 'never', '1'),
  (3, NULL, 'ulaw;alaw', NULL, NULL, NULL, 1, NULL, 'never', '1'),
  (4, '299@acme', 'ulaw;alaw', NULL, '201', '201', 0, NULL, 'always', '1'),
  (5, '1001@globex', 'g722;ulaw', NULL, NULL, NULL, 0, NULL, 'always', '2'),
  (6, '1002@globex', 'g722;ulaw', NULL, NULL, '1001', 0, NULL, 'never', '2'),
  (8, '10@initech', 'alaw;g722', NULL, NULL, NULL, 0, 'de', 'never', NULL),
  (9, '11@initech', 'alaw;g722', NULL, NULL, NULL, 0, 'en', 'never', NULL),
  (10, '12@initech', 'alaw', NULL, NULL, NULL, 0, 'de', 'on-demand', NULL);

INSERT INTO queues (tenant_id, name, extension, strategy, timeout, wrapup_time, max_len, members, moh_class) VALUES
  (1, 'acme-support', '600', 'leastrecent', 20, 5, 10, 'acme-201;acme-202;acme-203', NULL),
  (1, 'acme-sales',   '601', 'ringall',     15, 0, 0,  'acme-202;acme-299', NULL),
  (2, 'globex-helpdesk', '6000', 'rrmemory', 25, 10, 20, 'globex-1001;globex-1002;globex-1003', 'jazz'),
  (3, 'initech-zentrale', '60', 'linear',   30, 0, 5,  'initech-10;initech-11', NULL);

INSERT INTO conferences (tenant_id, conference, extension, pin, admin_pin, max_members, record) VALUES
  (1, 'acme-weekly',   '800',  '4711', '0815', 20, 0),
  (2, 'globex-board',  '8000', '9999', '1234', 8, 1),
  (2, 'globex-allhands', '8001', NULL, '4321', 200, 1),
  (3, 'initech-tps',   '80',   NULL,   NULL,  10, 0);

INSERT INTO trunks (tenant_id, name, host, port, transport, codecs, registration, username, max_channels, prefix) VALUES
  (1, 'acme-sipgate',   'sip.provider-one.example', 5060, 'udp', 'alaw;ulaw', 1, 'acme4711', 30, NULL),
  (2, 'globex-carrier', 'trunk.carrier-two.example', 5061, 'tls', 'ulaw;g722', 0, NULL, 120, '+1'),
  (3, 'initech-telekom', 'voip.carrier-three.example', 5060, 'udp', 'alaw', 1, 'initech', 20, '0');
