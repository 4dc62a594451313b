function test_mex_out_of_memory()
% Under an address-space limit (run by with_address_limit.sh), a call on an
% image too large for the memory left raises Orvanel:outOfMemory, returns
% nothing and writes no specular_free.ppm; the same session then removes
% the highlights of a small image exactly as the library does.
%
% The large image is sized from the room actually left: its array takes
% three quarters of it, so it can be made, while the removal's two working
% grids alone (20 bytes a pixel each, against the array's 24) cannot.
  addpath(orvanel_env('MEX_DIR'));
  [~, cleanup] = orvanel_scratch();
  limit = address_limit();
  room = limit - orvanel_vm_kb('VmSize') * 1024;
  if room < 64 * 2^20
    error('orvanel_test:limit', 'only %d bytes left under the limit; the headroom is too small', room);
  end
  failures = {};

  pixels = floor(room / 32);
  M = 1000;
  N = floor(pixels / M);
  printf('%d MiB left under the limit: calling Orvanel on %dx%dx3 (%d MiB of doubles)\n', ...
         floor(room / 2^20), M, N, floor(M * N * 24 / 2^20));
  img = zeros(M, N, 3);
  img(:, :, 1) = 200;
  img(:, :, 2) = 90;
  img(:, :, 3) = 40;
  caught = '';
  diffuse = [];
  try
    evalc('diffuse = Orvanel(img);');
  catch err
    caught = err.identifier;
    failures = orvanel_expect(failures, ~isempty(strfind(err.message, sprintf('%dx%dx3', M, N))), ...
                              'the message does not name the image''s size: %s', err.message);
  end
  failures = orvanel_expect(failures, strcmp(caught, 'Orvanel:outOfMemory'), ...
                            '%dx%dx3 with %d bytes left: expected Orvanel:outOfMemory, got "%s"', M, N, room, caught);
  failures = orvanel_expect(failures, isempty(diffuse), 'a result was returned');
  failures = orvanel_expect(failures, ~exist('specular_free.ppm', 'file'), 'specular_free.ppm was written');
  clear img diffuse;

  small = orvanel_highlight_image(24, 31, 2);
  [expected, expected_ppm] = orvanel_library_result(small);
  evalc('again = Orvanel(small);');
  failures = orvanel_expect(failures, isequal(orvanel_bits(again), orvanel_bits(expected)), ...
                            'after running out of memory, a small image differs from the library''s result');
  failures = orvanel_expect(failures, isequal(orvanel_read_bytes('specular_free.ppm'), expected_ppm), ...
                            'after running out of memory, specular_free.ppm differs from the library''s');
  orvanel_report(failures);
end

function bytes = address_limit()
% The soft address-space limit of this process, from /proc/self/limits.
  limits = fileread('/proc/self/limits');
  token = regexp(limits, 'Max address space\s+(\S+)', 'tokens', 'once');
  if isempty(token) || strcmp(token{1}, 'unlimited')
    error('orvanel_test:limit', 'no address-space limit: run this test through with_address_limit.sh (ctest)');
  end
  bytes = str2double(token{1});
end
