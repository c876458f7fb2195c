// Types of the public API of tolv.node.

/** One repository configured for the organisation. */
export interface JsRepoConfig {
  /** Repository name within the organisation. */
  name: string;
  /** Start the repository at this bookmark (exclusive with `changeId`). */
  bookmark?: string;
  /** Start the repository at this change: 32 letters from "k" to "z" (exclusive with `bookmark`). */
  changeId?: string;
  /** The repository refuses mutations; absent means false. */
  readOnly?: boolean;
}

/** The optional on-disk tier of the caches. */
export interface JsDiskCacheConfig {
  /** The disk-cache directory ("trees", "blobs", "conflicts", the write log and ephemeral store go below it). */
  path: string;
  /** The disk budget in bytes (truncated toward zero, saturating at 2^64 - 1); absent: sized automatically. */
  maxSizeBytes?: number;
}

export interface JsCacheConfig {
  diskCache?: JsDiskCacheConfig;
}

/** Minimum level of the records forwarded to the log callback: "error", "warn" (the default), "info" or "debug". */
export type LogLevelName = 'error' | 'warn' | 'info' | 'debug';

export interface JsTelemetryConfig {
  /** Only read when a log callback is given; any other text means "warn". */
  logLevel?: LogLevelName | (string & {});
}

/**
 * The constructor's configuration. A missing or `undefined` field is absent; `null` is a type
 * error.
 */
export interface JsTolvFileSystemConfig {
  /** The organisation; the only one this instance serves. */
  org: string;
  /** The API key for the organisation's REST and gRPC calls. */
  apiKey: string;
  /** The repositories configured for the organisation, in order. */
  repos: JsRepoConfig[];
  /** The mounted repositories: names, or "all" (the default; an empty array means all too). */
  mountedRepos?: string[] | 'all';
  cache?: JsCacheConfig;
  /** Base URL of the REST API; a trailing "/v1" is removed (the client appends it). */
  apiBaseUrl?: string;
  /** URL of the gRPC version-control service, with its scheme ("https://host", "http://host:port"). */
  vcsUrl?: string;
  telemetry?: JsTelemetryConfig;
}

export type LogLevel = 'TRACE' | 'DEBUG' | 'INFO' | 'WARN' | 'ERROR';

/** One forwarded log record. */
export interface JsLogRecord {
  level: LogLevel;
  /** The event's target (for the system's own events, a module path). */
  target: string;
  /** The event's message; "" when it has none. */
  message: string;
  /** Milliseconds since the Unix epoch, with a fraction. */
  timestamp: number;
  /**
   * The event's other fields in the order they were recorded. Unsigned values of 2^63 or more
   * arrive as strings of their decimal digits; values recorded for their debug form as strings.
   */
  fields: Record<string, number | boolean | string>;
}

/** Attributes of a path (`stat` follows a final symbolic link, `lstat` does not). */
export interface JsStats {
  isFile: boolean;
  isDirectory: boolean;
  isSymbolicLink: boolean;
  /** Permission bits only (for example 0o755), no file-type bits. */
  mode: number;
  /** Size in bytes. */
  size: number;
  /** Modification time in milliseconds since the Unix epoch, with a fraction. */
  mtime: number;
}

/** One entry of `readdirWithFileTypes`. */
export interface JsDirent {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
  isSymbolicLink: boolean;
}

/** The change that `newChange` created or `editChange` switched to. */
export interface JsChangeOid {
  /** 32 letters from "k" to "z". */
  changeOid: string;
}

/** A change and its commit. */
export interface JsChangeInfo {
  /** 32 letters from "k" to "z". */
  changeId: string;
  /** 40 lower-case hexadecimal digits. */
  commitOid: string;
}

/** An event of a repository's multiplayer session. */
export type JsMpEvent =
  | { type: 'remote-change'; generation: number; count: 0 }
  | { type: 'peers-changed'; generation: 0; count: number }
  /**
   * The session failed and ended (the server closed it, the network failed, or it answered
   * nothing for 30 s): later writes of the repository fail, nothing is shared until the next
   * `editChange` of the change with multiplayer connects again.
   */
  | { type: 'session-error'; generation: 0; count: 0; message: string };

/** Encoding names of the text methods; absent means UTF-8. */
export type Encoding = 'utf8' | 'utf-8' | 'hex' | 'ascii' | 'latin1' | 'binary' | 'base64';

/** Metadata to set: a string sets a key, `null` or "" removes it, `undefined` leaves it alone. */
export type MetadataUpdate = Record<string, string | null | undefined>;

/**
 * An error thrown or rejected by the module: `code` is "GenericFailure" for failures of an
 * operation, "InvalidArg" for the module's own checks, or the name of the failed conversion
 * ("StringExpected", "NumberExpected", ...) for arguments of the wrong type, which are thrown
 * synchronously.
 */
export interface TolvError extends Error {
  code: string;
}

/** Ends a multiplayer event subscription (also when the object is collected). */
export declare class MpSubscription {
  /** Not constructible from JavaScript: instances come from `TolvFileSystem.mpSubscribe`. */
  private constructor();
  /** Stops delivery; later calls do nothing. Events already queued are still delivered. */
  unsubscribe(): void;
}

/**
 * A file system over the repositories of one organisation. Paths are absolute:
 * "/{org}/{repo}/{path inside the repository}".
 */
export declare class TolvFileSystem {
  /**
   * Builds the file system synchronously; makes no network request. Throws (code "InvalidArg",
   * or the host's conversion status for a value of the wrong type) when a field is missing or
   * of the wrong type, for both `bookmark` and `changeId` in one repository, a malformed
   * `changeId`, a `mountedRepos` string other than "all" or a bad `maxSizeBytes`.
   *
   * It does not throw for an organisation whose endpoints or key cannot be used (a `vcsUrl` or
   * `apiBaseUrl` that is not a URL with a scheme and a host, an `apiKey` holding a control
   * character such as CR or LF): the instance is built without that organisation, an ERROR
   * record saying why goes to `onLog` (at any `logLevel`), and every path under the
   * organisation then fails with "path not found", followed by the reason its configuration
   * was refused. Hosts that cannot be reached show only at the first call.
   *
   * With `onLog`, the records of this instance's construction and operations are delivered to
   * it on the JavaScript thread (those of the construction once the constructor has returned),
   * and the process stays alive while the instance does.
   */
  constructor(config: JsTolvFileSystemConfig, onLog?: ((record: JsLogRecord) => void) | null);

  appendBytes(path: string, data: Buffer): Promise<void>;
  appendText(path: string, text: string, encoding?: Encoding | null): Promise<void>;
  /** Only the execute bits of a file's mode count (0o755 or 0o644); a directory keeps its bits. */
  chmod(path: string, mode: number): Promise<void>;
  clearMetadata(path: string): Promise<void>;
  cp(src: string, dest: string, recursive?: boolean | null): Promise<void>;
  /** A bookmark on the repository's current change. */
  createBookmark(repo: string, name: string): Promise<void>;
  currentChange(repo: string): Promise<JsChangeInfo>;
  /**
   * Switches to a change named by exactly one of a bookmark (its change) and a change id: both,
   * or neither, reject.
   */
  editChange(
    repo: string,
    bookmark: string,
    changeId?: null,
    multiplayer?: boolean | null,
  ): Promise<JsChangeOid>;
  editChange(
    repo: string,
    bookmark: null | undefined,
    changeId: string,
    multiplayer?: boolean | null,
  ): Promise<JsChangeOid>;
  /** False on any failure. */
  exists(path: string): Promise<boolean>;
  /** Always an empty array. */
  getAllPaths(): string[];
  /**
   * The stored keys and "org" and "repo" from the path itself, each an own property of the
   * result (a key named "__proto__" too).
   */
  getMetadata(path: string): Promise<Record<string, string>>;
  /** Always rejects: hard links are not supported. */
  link(existingPath: string, newPath: string): Promise<never>;
  listBookmarks(repo: string): Promise<string[]>;
  /** At most `limit` changes (default 50; 0 means all). */
  listChanges(repo: string, limit?: number | null): Promise<JsChangeInfo[]>;
  lstat(path: string): Promise<JsStats>;
  mkdir(path: string, recursive?: boolean | null): Promise<void>;
  moveBookmark(repo: string, name: string, changeId: string): Promise<void>;
  /** Other peers of the repository's multiplayer session; 0 without one. Never rejects. */
  mpPeerCount(repo: string): Promise<number>;
  /**
   * Delivers the repository's multiplayer events to `listener`. Throws "InvalidArg" when the
   * repository has no multiplayer session.
   */
  mpSubscribe(repo: string, listener: (event: JsMpEvent) => void): MpSubscription;
  mv(src: string, dest: string): Promise<void>;
  /**
   * Starts a new change on top of the revision named by exactly one of a bookmark and a change
   * id, and makes it the repository's active change: both, or neither, reject.
   */
  newChange(
    repo: string,
    bookmark: string,
    changeId?: null,
    message?: string | null,
  ): Promise<JsChangeOid>;
  newChange(
    repo: string,
    bookmark: null | undefined,
    changeId: string,
    message?: string | null,
  ): Promise<JsChangeOid>;
  readBytes(path: string): Promise<Buffer>;
  readText(path: string, encoding?: Encoding | null): Promise<string>;
  readdir(path: string): Promise<string[]>;
  readdirWithFileTypes(path: string): Promise<JsDirent[]>;
  readlink(path: string): Promise<string>;
  realpath(path: string): Promise<string>;
  /** Joins and normalises lexically, at any depth; ".." at the root stays at the root. */
  resolvePath(cwd: string, path: string): string;
  rm(path: string, recursive?: boolean | null, force?: boolean | null): Promise<void>;
  setMetadata(path: string, metadata: MetadataUpdate): Promise<void>;
  stat(path: string): Promise<JsStats>;
  symlink(target: string, path: string): Promise<void>;
  /** Times in milliseconds since the Unix epoch. */
  utimes(path: string, atimeMs: number, mtimeMs: number): Promise<void>;
  writeBytes(path: string, data: Buffer): Promise<void>;
  writeText(path: string, text: string, encoding?: Encoding | null): Promise<void>;
}
