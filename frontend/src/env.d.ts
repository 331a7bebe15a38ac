// Set at build time from the session-token prefix build setting.
declare const __TAVREN_SESSION_TOKEN_PREFIX__: string;
