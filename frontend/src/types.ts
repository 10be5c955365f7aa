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
