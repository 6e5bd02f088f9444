import { describe, expect, it } from 'vitest'
import {
  CODE_PROBLEM,
  codeProblem,
  EMAIL_PROBLEM,
  emailProblem,
  errorFromResponse,
  pollSignIn,
  SEND_FAILED,
  SIGN_IN_FAILED,
  startSignIn,
  verifySignIn,
} from './api'

const BASE = 'http://service.test'

/** A fetch that records what was sent and answers with one response. */
function answering(status: number, body?: string) {
  const sent: { url: string; init?: RequestInit }[] = []
  const fetch = async (url: RequestInfo | URL, init?: RequestInit) => {
    sent.push({ url: String(url), init })
    return new Response(status === 204 ? null : (body ?? null), { status })
  }
  return { sent, io: { fetch: fetch as typeof globalThis.fetch, base: BASE } }
}

describe('the checks made before any request', () => {
  it.each([
    ['ada@example.com', null],
    ['  ada@example.com \n', null],
    ['a@b.c', null],
    ['ada@mail.example.co.uk', null],
    ['ada@example', EMAIL_PROBLEM],
    ['ada.example.com', EMAIL_PROBLEM],
    ['ada@@example.com', EMAIL_PROBLEM],
    ['ad a@example.com', EMAIL_PROBLEM],
    ['@example.com', EMAIL_PROBLEM],
    ['ada@.com', EMAIL_PROBLEM],
    ['ada@example.', EMAIL_PROBLEM],
    ['', EMAIL_PROBLEM],
  ])('e-mail %j → %j', (text, expected) => {
    expect(emailProblem(text)).toBe(expected)
  })

  it.each([
    ['123456', null],
    [' 123456\t', null],
    ['12345', CODE_PROBLEM],
    ['1234567', CODE_PROBLEM],
    ['12a456', CODE_PROBLEM],
    ['١٢٣٤٥٦', CODE_PROBLEM], // digits, but not decimal ASCII ones
    ['', CODE_PROBLEM],
  ])('code %j → %j', (text, expected) => {
    expect(codeProblem(text)).toBe(expected)
  })

  it.each([
    ['{"error":"Too many attempts."}', 'Too many attempts.'],
    ['{"error":42}', 'fallback'],
    ['{"message":"x"}', 'fallback'],
    ['<html>busy</html>', 'fallback'],
    ['', 'fallback'],
  ])('a failed answer %j gives %j', async (body, expected) => {
    expect(await errorFromResponse(new Response(body, { status: 500 }), 'fallback')).toBe(expected)
  })
})

describe('the sign-in requests against the service\'s answers', () => {
  it('start sends the trimmed address as JSON and answers the attempt id', async () => {
    const { sent, io } = answering(200, '{"attemptId":"a-1"}')
    expect(await startSignIn('  ada@example.com ', io)).toBe('a-1')
    expect(sent).toHaveLength(1)
    expect(sent[0].url).toBe(`${BASE}/api/auth/start`)
    expect(sent[0].init?.method).toBe('POST')
    expect(sent[0].init?.headers).toEqual({ 'Content-Type': 'application/json' })
    expect(JSON.parse(String(sent[0].init?.body))).toEqual({ email: 'ada@example.com' })
  })

  it.each([
    [400, '{"error":"That address cannot receive mail."}', 'That address cannot receive mail.'],
    [500, 'oops', SEND_FAILED],
    [200, '{"attemptId":""}', SEND_FAILED],
    [200, '{}', SEND_FAILED],
    [200, '{"attemptId":7}', SEND_FAILED],
    [200, 'not json', /JSON|Unexpected/],
  ])('start answered %i %j fails with %s', async (status, body, expected) => {
    await expect(startSignIn('ada@example.com', answering(status, body).io)).rejects.toThrow(expected)
  })

  it('verify sends the attempt and the trimmed code, and answers the session', async () => {
    const { sent, io } = answering(200, '{"token":"t-1","email":"Ada@Example.com"}')
    expect(await verifySignIn('a-1', ' 123456 ', io)).toEqual({ token: 't-1', email: 'Ada@Example.com' })
    expect(sent[0].url).toBe(`${BASE}/api/auth/verify`)
    expect(JSON.parse(String(sent[0].init?.body))).toEqual({ attemptId: 'a-1', code: '123456' })
  })

  it.each([
    [401, '{"error":"That code is not right."}', 'That code is not right.'],
    [410, '{"error":"That code has expired."}', 'That code has expired.'],
    [502, '', SIGN_IN_FAILED],
    [200, '{"token":"t-1"}', SIGN_IN_FAILED],
    [200, '{"email":"ada@example.com"}', SIGN_IN_FAILED],
  ])('verify answered %i %j fails with %s', async (status, body, expected) => {
    await expect(verifySignIn('a-1', '123456', answering(status, body).io)).rejects.toThrow(expected)
  })

  it.each([
    [204, undefined, null],
    [200, '{"token":"t-2","email":"ada@example.com"}', { token: 't-2', email: 'ada@example.com' }],
    [202, '{"token":"t-2","email":"ada@example.com"}', { token: 't-2', email: 'ada@example.com' }],
    [404, '{"error":"unknown attempt"}', null],
    [500, 'down', null],
    [200, '{"pending":true}', null],
  ])('poll answered %i %j gives %j', async (status, body, expected) => {
    const { sent, io } = answering(status, body)
    expect(await pollSignIn('a 1/ü', io)).toEqual(expected)
    expect(sent[0].url).toBe(`${BASE}/api/auth/poll?attemptId=a%201%2F%C3%BC`)
    expect(sent[0].init?.method ?? 'GET').toBe('GET')
    expect(sent[0].init?.body).toBeUndefined()
  })
})
