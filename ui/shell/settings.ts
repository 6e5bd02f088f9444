// The page's outside addresses. They are fixed at build time from
// config/kelo.json (services[KELO_SERVICES]), the file the native side's
// security policy is made from too. Each is a base address without a
// trailing slash.

declare const __KELO_SERVICES__: { api: string; site: string; hub: string }

function withoutTrailingSlash(url: string): string {
  return url.replace(/\/+$/, '')
}

/** The product's account and API service: the catalogue and sign-in. */
export const API_BASE_URL = withoutTrailingSlash(__KELO_SERVICES__.api)

/** The public model hub: model pages and files. */
export const MODEL_HUB_URL = withoutTrailingSlash(__KELO_SERVICES__.hub)

/** The product's web site: the update endpoint and the engine archive. */
export const SITE_URL = withoutTrailingSlash(__KELO_SERVICES__.site)

/**
 * The host name of an address, lower case, without port or brackets
 * around an IPv6 address. A text that is not an absolute URL is taken as
 * a bare host (whatever precedes a path, port or query).
 */
export function hostOf(address: string): string {
  try {
    return new URL(address).hostname.replace(/^\[|\]$/g, '').toLowerCase()
  } catch {
    const bare = address.trim().replace(/^[a-z][a-z0-9+.-]*:\/\//i, '')
    const host = bare.startsWith('[') ? bare.slice(1, bare.indexOf(']') >>> 0) : bare.split(/[/:?#]/)[0]
    return (host ?? '').toLowerCase()
  }
}
