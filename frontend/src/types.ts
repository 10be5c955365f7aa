// Records exchanged with the App, by their JSON keys. Optional fields are left
// out by the program when empty.

export interface Device {
  host: string;
  status: string;
  version?: string;
  error?: string;
  detail?: string;
}

export interface JobEvent {
  step: string;
  state: string;
  message?: string;
  percent?: number;
  detail?: string;
  backup?: string;
  outcome?: string;
  outcomeMessage?: string;
  version?: string;
}

export interface DiscoveryStatus {
  scanning: boolean;
  private: boolean;
  message?: string;
}

export interface RuntimePackage {
  enabled: boolean;
  available: boolean;
  version?: string;
  sha256?: string;
  size?: number;
  source?: string;
  error?: string;
}

export interface ReleaseStatus {
  state: string;
  current?: string;
  latest?: string;
  checked?: string;
  percent?: number;
  message?: string;
  download?: string;
}

// --- diagnostics records

export interface CertSummary {
  subject?: string;
  issuer?: string;
  names?: string[] | null;
  keyType?: string;
  keyBits?: number;
  signature?: string;
  notBefore?: string;
  notAfter?: string;
  daysLeft?: number;
  selfSigned?: boolean;
  factory?: boolean;
  sha256?: string;
}

export interface SSHStatus {
  state?: string;
  rootAccess?: string;
  passwordLogin?: string;
  emptyPassword?: boolean;
}

export interface ConfigStatus {
  host?: string;
  error?: string;
  detail?: string;
  model?: string;
  firmware?: string;
  hostname?: string;
  openssl?: string;
  tls13Capable?: boolean;
  lighttpd?: string;
  webMode?: string;
  tlsProfile?: string;
  layout?: string;
  changed?: string[] | null;
  certificate?: CertSummary | null;
  ssh?: SSHStatus | null;
}

export interface ProtocolResult {
  name: string;
  accepted: boolean;
  suite?: string;
}

export interface TLSReport {
  host?: string;
  error?: string;
  protocols?: ProtocolResult[] | null;
  weak?: ProtocolResult[] | null;
  certificate?: CertSummary | null;
}

export interface Finding {
  id: string;
  category?: string;
  severity?: string;
  title?: string;
  advice?: string;
  fix?: string;
  fixBlocked?: string;
}

export interface Action {
  id: string;
  label?: string;
  available?: boolean;
  reason?: string;
}

// --- runtime health

export interface ProcessState {
  state?: string;
  pid?: number;
  command?: string;
  upSecs?: number;
  deleted?: boolean;
  busOwner?: string;
  busPid?: number;
  source?: string;
}

export interface ProgramFile {
  path?: string;
  size?: number;
  modified?: string;
  version?: string;
}

export interface Autostart {
  state?: string;
  path?: string;
  sudo?: string;
}

export interface RuntimeCounts {
  digital?: number;
  analogOut?: number;
  analogIn?: number;
  configured?: number;
  usable?: number;
  logged?: number;
  lastEvent?: string;
  danglingImmersion?: number;
  danglingVentilation?: number;
  danglingRunCondition?: number;
}

export interface DatabaseInfo {
  name?: string;
  path?: string;
  size?: number;
  modified?: string;
  check?: string;
  checkDetail?: string;
  journal?: string[] | null;
}

export interface ClockState {
  controllerUtc?: string;
  skewSecs?: number;
  known?: boolean;
  tz?: string;
  zoneCount?: number;
  zonesMissing?: number;
  zoneExamples?: string[] | null;
}

export interface HealthStatus {
  host?: string;
  error?: string;
  detail?: string;
  process?: ProcessState | null;
  program?: ProgramFile | null;
  autostart?: Autostart | null;
  counts?: RuntimeCounts | null;
  databases?: DatabaseInfo[] | null;
  clock?: ClockState | null;
  freeBytes?: number;
  sqlite?: string;
  sqliteReadonly?: boolean;
}
