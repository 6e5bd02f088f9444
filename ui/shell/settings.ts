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
    if (bare.startsWith('[')) {
      const end = bare.indexOf(']')
      return (end < 0 ? bare.slice(1) : bare.slice(1, end)).toLowerCase()
    }
    return bare.split(/[/:?#]/)[0].toLowerCase()
  }
}

/**
 * The product's sync service. It has no address of its own in the
 * configuration: it is the "sync" sub-domain of the web site's domain, or
 * the web site's host itself when that is an address or a single label
 * (the loopback stand-in).
 */
export const SYNC_HOST = syncHost(hostOf(SITE_URL))

function syncHost(siteHost: string): string {
  const isName = siteHost.includes('.') && !/^[\d.]+$/.test(siteHost) && !siteHost.includes(':')
  return isName ? `sync.${siteHost.split('.').slice(-2).join('.')}` : siteHost
}
